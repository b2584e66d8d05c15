// A route's answer: a JSON value, or the JSON text of one that the route
// wrote itself. The game list and the position search answer a page of
// rows at every scroll; building those rows as a tree of JSON objects (a
// map node and a string object per field) and then writing the tree out
// cost as much as reading the games, so those routes write their text
// directly. Every other route builds a value.
//
// Either way the page receives the same bytes: `dump` gives the text that
// nlohmann::json::dump(-1, ' ', false, replace) gives for the value, and a
// route writing text must write exactly that (json_text.h does).
//
// Thread contract: an Answer is a plain value; one thread uses it at a time.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace server {

class Answer {
 public:
  // JSON null.
  Answer();
  // Any value a route builds (implicit, so routes return their json as
  // before).
  Answer(nlohmann::json value);
  // Text that a route wrote; it must be one compact JSON value as dump
  // writes it.
  static Answer from_text(std::string text);

  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  Answer(const Answer&);
  Answer& operator=(const Answer&);
  ~Answer();

  // The text the page receives: compact, non-ASCII kept, invalid UTF-8
  // replaced by U+FFFD.
  std::string dump() const&;
  std::string dump() &&;  // hands a text answer over without a copy
  // The answer as a value (a text answer is read back; for tests and for
  // callers that look inside an answer).
  nlohmann::json value() const;
  bool is_text() const { return value_ == nullptr; }

 private:
  std::unique_ptr<nlohmann::json> value_;  // null for a text answer
  std::string text_;
};

}  // namespace server
