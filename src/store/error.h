// Public header of store: the game database's failure. A failure of the
// store engine underneath, a JSON error, a record that does not encode or
// decode, an input/output error, or a query error. Its text is what reaches
// the page or the start-up dialog, so the wrapped errors' own texts pass
// through unchanged. Callers ask the questions below of an engine failure;
// the engine's own error stays behind store/internal/engine_error.h.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "core/binary.h"
#include "pgn/source.h"

namespace store {

// The engine's own failure (store/internal/engine_error.h).
struct EngineError;

// True for each error type of the engine underneath; the internal header
// marks them, so only store's own code converts them.
template <class E>
struct IsEngineError : std::false_type {};

class Error {
 public:
  enum class Kind { Db, Json, Encoding, Io, Query };

  // Every error type of the engine converts (defined in
  // store/internal/engine_error.h).
  template <class E>
    requires IsEngineError<E>::value
  Error(E e);  // NOLINT: implicit, so TRY converts the engine's errors
  Error(core::EncodingError e)  // NOLINT
      : kind_(Kind::Encoding), text_(core::to_string(e)) {}
  Error(pgn::IoError e)  // NOLINT
      : kind_(Kind::Io), text_(std::move(e.message)) {}

  static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  static Error encoding(std::string text) { return Error(Kind::Encoding, std::move(text)); }
  static Error query(std::string text) { return Error(Kind::Query, std::move(text)); }

  Kind kind() const { return kind_; }
  // The file is held open already, by this process or another one.
  bool already_open() const;
  // The file is not there: an input/output failure of ENOENT.
  bool missing_file() const;

  // The display form: the wrapped error's text; "query error: {}" for Query.
  std::string to_string() const;
  // The variant's name with the wrapped value in parentheses.
  std::string debug_string() const;

  // The engine's failure, none for the other kinds.
  friend const EngineError* engine_error(const Error& error) { return error.engine_.get(); }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit Error(std::shared_ptr<const EngineError> engine) : kind_(Kind::Db), engine_(std::move(engine)) {}

  Kind kind_;
  std::shared_ptr<const EngineError> engine_;
  std::string text_;
};

template <class T>
using Result = base::Result<T, Error>;

}  // namespace store
