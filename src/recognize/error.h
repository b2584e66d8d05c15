// Errors of the recognition module: replies of the recognition server that
// do not read as their records, and command arguments that do not read.
#pragma once

#include <string>

namespace recognize {

enum class ErrorCode {
  BadReply,     // a server reply broke the JSON or record rules; `message` says how
  BadArgument,  // a command's argument did not read; `message` names key and command
};

struct Error {
  ErrorCode code = ErrorCode::BadReply;
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace recognize
