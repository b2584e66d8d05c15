// The routes' field readers.
#include "server/fields.h"


#include "base/number.h"
#include "base/unicode.h"
#include "server/app_state.h"

namespace server {

using nlohmann::json;

// The shared null value is static so that the reference stays valid after the call when there is
// no body or it is not an object. Otherwise the reference points into `body` and lives no longer
// than it.
const json& body_object(const std::optional<json>& body) {
  static const json null_value;
  return body && body->is_object() ? *body : null_value;
}

namespace {

// Null when the field or a usable object is missing. A field that holds JSON null still gives a
// pointer, so callers must check the type themselves.
const json* body_field(const std::optional<json>& body, std::string_view field) {
  const json& object = body_object(body);
  if (!object.is_object()) return nullptr;
  auto it = object.find(field);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// A field of another type fails with the same message as a missing one; an empty string is
// accepted.
Result<std::string> required_body_str(const std::optional<json>& body, std::string_view field) {
  if (auto text = optional_body_str(body, field)) return *std::move(text);
  return base::fail("veld ontbreekt: " + std::string(field));
}

// Nothing is converted: the number 5 counts as absent, not as "5".
std::optional<std::string> optional_body_str(const std::optional<json>& body, std::string_view field) {
  const json* value = body_field(body, field);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string object_str_or_empty(const json& value, std::string_view field) {
  if (!value.is_object()) return {};
  auto it = value.find(field);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> body_field_u64(const std::optional<json>& body, std::string_view field) {
  const json* value = body_field(body, field);
  if (!value) return std::nullopt;
  // The reader keeps non-negative integers unsigned; a negative integer, a
  // fraction or an integer beyond 64 bits (read as a fraction) is absent.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  return std::nullopt;
}

// The fallback also replaces a value of the wrong kind, such as -1 or "7", but an explicit 0 is
// kept.
uint64_t body_u64_or(const std::optional<json>& body, std::string_view field, uint64_t fallback) {
  return body_field_u64(body, field).value_or(fallback);
}

std::optional<std::string> body_create_str(const std::optional<json>& body) {
  return optional_body_str(body, "create");
}

template <class T>
std::optional<T> query_number(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return base::decimal<T>(it->second);
}

// The template's body is visible only in this source file, so a number type that other sources use
// needs its instantiation here, or linking fails.
template std::optional<uint8_t> query_number<uint8_t>(const QueryMap&, std::string_view);
template std::optional<uint16_t> query_number<uint16_t>(const QueryMap&, std::string_view);
template std::optional<int32_t> query_number<int32_t>(const QueryMap&, std::string_view);
template std::optional<uint32_t> query_number<uint32_t>(const QueryMap&, std::string_view);
template std::optional<uint64_t> query_number<uint64_t>(const QueryMap&, std::string_view);

std::optional<char32_t> query_first_char(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  // An empty value has no character to decode, so it is treated like a missing key.
  if (it == query.end() || it->second.empty()) return std::nullopt;
  std::size_t pos = 0;
  return base::next_code_point(it->second, pos);  // query values are valid UTF-8
}

std::vector<std::string> comma_list(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = value.find(',');
    // Without a comma left, `substr` with npos takes the whole rest. Thus " a, ,b," gives "a" and
    // "b": the blank piece and the empty one after the last comma are dropped.
    const std::string_view piece = base::trim(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> json_text_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& element : value) {
    // Elements that are not strings are skipped without an error: ["a", 1, "b"] gives "a" and "b".
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::shared_ptr<store::Db> optional_db_by_name(AppState& state, const std::optional<std::string>& name) {
  if (!name) return nullptr;
  // The lock is a temporary that is released at the end of this statement, so the database is used
  // without holding up the manager. A failed lookup gives null, the same as no name.
  auto db = state.dbs.lock()->get(*name);
  return db ? *std::move(db) : nullptr;
}

// Keeps the order and any duplicates of `names`. It takes no lock itself, since the caller hands
// in the manager.
std::vector<std::string> non_book_names(const DbManager& manager, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!manager.is_book(name)) out.push_back(name);
  }
  return out;
}

}  // namespace server
