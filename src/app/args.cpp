// The argument reader and the wording of its failures.
#include "app/args.h"

#include <fmt/format.h>

#include "base/json_read.h"

namespace app {

using nlohmann::json;

namespace {

// How a value is named in an argument failure.
std::string describe(const json& v) {
  // The parser stores a non-negative integer as unsigned and a negative one as signed, so both
  // cases are needed to name every integer. Strings go through dump(), which keeps the quotes and
  // escapes in the message.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace

// Construction does not report a failure itself: it leaves the reason in unreadable_, and the
// readers that return an ArgResult hand it out at the first key asked for.
Args::Args(std::string_view command, std::string_view text) : command_(command) {
  // The transports read what the page sent under the nesting limit and put
  // it at most one level further down (the body of an api request).
  auto parsed = base::read_json(text, {.max_depth = base::kJsonMaxDepth + 1});
  if (!parsed) {
    unreadable_ = parsed.error().kind == base::JsonError::Kind::too_deep ? std::move(parsed.error().text)
                                                                         : "the arguments are not JSON";
  } else if (parsed->is_object()) {
    object_ = *std::move(parsed);
  } else {
    // For example, the text [1] gives "invalid type: a sequence, expected a map".
    unreadable_ = "invalid type: " + describe(*parsed) + ", expected a map";
  }
}

// The pointer leads into object_, so it must not outlive this Args.
const json* Args::find(std::string_view key) const {
  // After a failed read object_ is still null, so every key looks absent here; callers tell the
  // two apart by unreadable_.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  // The unreadable text goes first, since naming one key as missing would hide that no key could
  // be read.
  if (!unreadable_.empty()) return fmt::format("invalid args for command `{}`: {}", command_, unreadable_);
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string Args::invalid(std::string_view key, const json& value, std::string_view expected) const {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                     describe(value), expected);
}

ArgResult<std::string> Args::text(std::string_view key) const {
  const json* v = find(key);
  // Only an absent key is missing; a null that is present fails the type check below as "invalid
  // type: null, expected a string".
  if (!v) return base::fail(missing(key));
  if (!v->is_string()) return base::fail(invalid(key, *v, "a string"));
  return v->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) {
    // Without this check, arguments that could not be read would pass as an optional key left out.
    if (!unreadable_.empty()) return base::fail(missing(key));
    return std::optional<std::string>();
  }
  if (!v->is_string()) return base::fail(invalid(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v) return base::fail(missing(key));
  if (!v->is_boolean()) return base::fail(invalid(key, *v, "a boolean"));
  return v->get<bool>();
}

ArgResult<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) {
    if (!unreadable_.empty()) return base::fail(missing(key));
    return std::optional<bool>();
  }
  if (!v->is_boolean()) return base::fail(invalid(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

ArgResult<uint8_t> Args::u8(std::string_view key) const {
  const json* v = find(key);
  if (!v) return base::fail(missing(key));
  // The range is tested on the full 64 bits before narrowing; a bare cast would turn 256 into 0.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= 255) return static_cast<uint8_t>(v->get<uint64_t>());
  // This is true for signed and unsigned integers alike, so 256 and -1 are reported as an invalid
  // value, while 1.5 or a string falls through to an invalid type.
  if (v->is_number_integer())
    return base::fail(fmt::format("invalid args `{}` for command `{}`: invalid value: {}, expected u8", key,
                                  command_, describe(*v)));
  return base::fail(invalid(key, *v, "u8"));
}

// With no failure to return, unreadable arguments also give none here; a caller learns of them by
// reading a required key first, as the api command does with "method".
std::optional<json> Args::optional_value(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// The value under the key only has to be present and serves the failure text; the sink itself
// comes from the call, and the caller shares its ownership.
ArgResult<std::shared_ptr<ChannelSink>> Args::channel(std::string_view key, const CommandCall& call) const {
  const json* v = find(key);
  if (!v) return base::fail(missing(key));
  if (!call.channel)
    return base::fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a channel", key,
                                  command_, describe(*v)));
  return call.channel;
}

}  // namespace app
