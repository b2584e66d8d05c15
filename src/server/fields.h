// The routes' field readers. Each reads one query value or body field and
// never fails unless it says so; an absent result means the route's
// default applies. A malformed optional parameter (a query number that does
// not parse, a body number given as a text, negative or fractional, a body
// that is not an object) counts as absent, never as a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/router.h"

namespace server {

// The body field's text, unchanged; fails with "veld ontbreekt: {field}"
// when the body is absent or no object, lacks the field, or the field is
// not a JSON string.
Result<std::string> required_body_str(const std::optional<nlohmann::json>& body, std::string_view field);
// The same without failing.
std::optional<std::string> optional_body_str(const std::optional<nlohmann::json>& body, std::string_view field);
// A field of any JSON value as text; "" when missing or not a string.
std::string object_str_or_empty(const nlohmann::json& value, std::string_view field);
// A body field holding a JSON integer from 0 to 2^64 - 1.
std::optional<uint64_t> body_field_u64(const std::optional<nlohmann::json>& body, std::string_view field);
uint64_t body_u64_or(const std::optional<nlohmann::json>& body, std::string_view field, uint64_t fallback);
// The body field `create` as text.
std::optional<std::string> body_create_str(const std::optional<nlohmann::json>& body);

// A query value as a number of type T (uint8_t, uint16_t, int32_t, uint32_t,
// size_t): an optional "+" (or "-" for a signed T) and decimal digits only,
// within T's range; anything else is absent.
template <class T>
std::optional<T> query_number(const QueryMap& query, std::string_view key);
// The first character (code point) of a query value; absent when missing or empty.
std::optional<char32_t> query_first_char(const QueryMap& query, std::string_view key);
// The pieces between "," characters, each trimmed of white space, empty
// pieces dropped.
std::vector<std::string> comma_list(std::string_view value);
// The text elements of a JSON array, in order; other elements skipped (and
// nothing for a value that is not an array).
std::vector<std::string> json_text_list(const nlohmann::json& value);
// A failure from another part, carried with its text unchanged.
inline std::unexpected<std::string> text_failure(std::string text) { return base::fail(std::move(text)); }
// With a name: the database of that name from the manager (taking `dbs`
// for the call); any failure gives null. Without a name: null.
std::shared_ptr<store::Db> optional_db_by_name(AppState& state, const std::optional<std::string>& name);
// The names the manager does not report as books, in order.
std::vector<std::string> non_book_names(const DbManager& manager, const std::vector<std::string>& names);

// The body's value when it is an object, else null (an absent body too).
const nlohmann::json& body_object(const std::optional<nlohmann::json>& body);

}  // namespace server
