// Reading a command's arguments from the JSON object the page sent. A
// missing or ill-typed argument is the shell's argument failure, which
// names the command and the key; the command's body then does not run.
// Keys are read from a parsed copy (a key given twice keeps its last value).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/result.h"

namespace app {

template <class T>
using ArgResult = base::Result<T, std::string>;

class Args {
 public:
  Args(std::string_view command, std::string_view json);

  // A JSON string.
  ArgResult<std::string> text(std::string_view key) const;
  // None when absent or null; otherwise a JSON string.
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  // true or false.
  ArgResult<bool> boolean(std::string_view key) const;
  // None when absent or null; otherwise true or false.
  ArgResult<std::optional<bool>> optional_boolean(std::string_view key) const;
  // An integer from 0 to 255.
  ArgResult<uint8_t> u8(std::string_view key) const;
  // Any JSON value; none when absent or null.
  std::optional<nlohmann::json> optional_value(std::string_view key) const;
  // The per-call channel that the transport found under `key`.
  ArgResult<std::shared_ptr<ChannelSink>> channel(std::string_view key, const CommandCall& call) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, const nlohmann::json& value, std::string_view expected) const;

  std::string command_;
  nlohmann::json object_;  // null when the text was not a JSON object
  std::string unreadable_;  // why, when it was not
};

}  // namespace app
