/*
 * Answers questions about a failure and turns it into text, reading `engine_` for engine failures
 * and `text_` for the other kinds.
 */
#include "store/error.h"

#include <cerrno>

#include <fmt/format.h>

#include "store/internal/engine_error.h"

namespace store {

bool Error::already_open() const {
  return engine_ && engine_->error.kind() == zelk::Error::Kind::DatabaseAlreadyOpen;
}

bool Error::missing_file() const {
  // The system error number is consulted only once the kind is known to be Io.
  return engine_ && engine_->error.is(zelk::Error::Kind::Io) && engine_->error.os_error() == ENOENT;
}

std::string Error::to_string() const {
  switch (kind_) {
    // Without an engine error the text is empty.
    case Kind::Db: return engine_ ? engine_->error.to_string() : std::string();
    case Kind::Query: return fmt::format("query error: {}", text_);
    default: return text_;
  }
}

std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::Db: return fmt::format("Db({})", engine_ ? engine_->error.debug_string() : std::string());
    case Kind::Json: return fmt::format("Json({})", text_);
    case Kind::Encoding: return fmt::format("Encoding({})", text_);
    case Kind::Io: return fmt::format("Io({})", text_);
    // `{:?}` quotes and escapes the text.
    case Kind::Query: return fmt::format("Query({:?})", text_);
  }
  return text_;
}

}  // namespace store
