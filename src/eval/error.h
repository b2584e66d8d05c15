// Errors of the evaluator's text-facing functions.
#pragma once

#include <string>

namespace eval {

enum class ErrorCode {
  InvalidFen,  // the FEN reader refused the text; `message` is its text
};

// A failure with the text shown to the user.
struct Error {
  ErrorCode code = ErrorCode::InvalidFen;
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace eval
