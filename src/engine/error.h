// Failures of the engine driver. Input/output failures carry the operating
// system's error unchanged (its text is what callers put after their own
// message); the others are the driver's own refusals and time limits.
#pragma once

#include <string>
#include <system_error>

#include "base/result.h"

namespace engine {

enum class ErrorCode {
  Io,            // writing to the engine failed; `io` holds the system's error
  InvalidFen,    // the position was refused before anything was sent
  InvalidText,   // a text for the engine holds a line break
  Unresponsive,  // the engine did not answer within the driver's time limit
  Ended,         // the engine's output ended before it answered
  Unreadable,    // the engine wrote output that is no text (or a line without end)
  Stopped,       // the caller's stop flag ended the wait
  OptionRefused, // an option to be proven is not one the engine declares
};

struct Error {
  ErrorCode code = ErrorCode::Io;
  std::error_code io;  // Io only
  std::string detail;  // InvalidFen: the chess model's reason; OptionRefused: why

  static Error from_io(std::error_code ec) { return {ErrorCode::Io, ec, {}}; }
  static Error invalid_fen(std::string why) { return {ErrorCode::InvalidFen, {}, std::move(why)}; }
  static Error of(ErrorCode code) { return {code, {}, {}}; }
  static Error option_refused(std::string why) { return {ErrorCode::OptionRefused, {}, std::move(why)}; }

  // The text shown to the user: the system's message for Io, the chess
  // model's reason for InvalidFen, the refusal for OptionRefused, our own
  // message otherwise.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = base::Result<T, Error>;

}  // namespace engine
