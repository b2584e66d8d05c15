// The game database's failure: a store-engine error, a JSON error, a record
// that does not encode or decode, an input/output error, or a query error.
// Its text is what reaches the page or the start-up dialog, so the wrapped
// errors' own texts pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "core/binary.h"
#include "pgn/source.h"
#include "zelk/error.h"

namespace store {

class Error {
 public:
  enum class Kind { Db, Json, Encoding, Io, Query };

  // Every error type of the store engine converts through its umbrella error.
  template <class E>
    requires std::is_constructible_v<zelk::Error, E>
  Error(E e)  // NOLINT: implicit, so TRY converts store errors
      : kind_(Kind::Db), db_(zelk::Error(std::move(e))) {}
  Error(core::EncodingError e)  // NOLINT
      : kind_(Kind::Encoding), text_(core::to_string(e)) {}
  Error(pgn::IoError e)  // NOLINT
      : kind_(Kind::Io), text_(std::move(e.message)) {}

  static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  static Error encoding(std::string text) { return Error(Kind::Encoding, std::move(text)); }
  static Error query(std::string text) { return Error(Kind::Query, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::optional<zelk::Error>& db() const { return db_; }

  // The display form: the wrapped error's text; "query error: {}" for Query.
  std::string to_string() const;
  // The variant's name with the wrapped value in parentheses.
  std::string debug_string() const;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::optional<zelk::Error> db_;
  std::string text_;
};

template <class T>
using Result = base::Result<T, Error>;

}  // namespace store
