/*
 * Holds an answer in one of two forms, told apart by whether value_ is null; dump and value serve
 * both, writing or parsing JSON only when the caller asks for the form that is not held.
 */
#include "server/answer.h"

#include <nlohmann/json.hpp>

namespace server {

Answer::Answer() : text_("null") {}

Answer::Answer(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}

Answer Answer::from_text(std::string text) {
  Answer answer;
  answer.text_ = std::move(text);
  answer.value_.reset();
  return answer;
}

Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;

Answer::Answer(const Answer& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr), text_(other.text_) {}

Answer& Answer::operator=(const Answer& other) {
  // The copy is finished before the move assignment touches this object, so an allocation that
  // throws leaves the old answer intact.
  if (this != &other) *this = Answer(other);
  return *this;
}

std::string Answer::dump() const& {
  if (!value_) return text_;
  return value_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Answer::dump() && {
  if (!value_) return std::move(text_);
  return value_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json Answer::value() const {
  if (value_) return *value_;
  return nlohmann::json::parse(text_);
}

}  // namespace server
