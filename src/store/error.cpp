#include "store/error.h"

#include <fmt/format.h>

namespace store {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Db: return db_ ? db_->to_string() : std::string();
    case Kind::Query: return fmt::format("query error: {}", text_);
    default: return text_;
  }
}

std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::Db: return fmt::format("Db({})", db_ ? db_->debug_string() : std::string());
    case Kind::Json: return fmt::format("Json({})", text_);
    case Kind::Encoding: return fmt::format("Encoding({})", text_);
    case Kind::Io: return fmt::format("Io({})", text_);
    case Kind::Query: return fmt::format("Query({:?})", text_);
  }
  return text_;
}

}  // namespace store
