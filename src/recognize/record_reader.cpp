/*
 * Turns parsed JSON values into record fields and scalars, reporting a fault as text. read_record
 * matches a record's values to the caller's field table and hands each one to that field's reader,
 * which stores it where the caller bound it; the scalar readers do the type checks. The first
 * failure ends the read but undoes nothing, so a caller must discard a half-filled record.
 */
#include "recognize/record_reader.h"

#include <fmt/format.h>

#include <limits>

namespace recognize::strict {

ReadResult read_record(const Value& v, std::string_view record, std::span<const Field> fields) {
  if (v.kind == Value::Kind::Array) {
    std::size_t required = 0;
    for (const Field& f : fields) required += f.required ? 1 : 0;
    const std::size_t n = v.items.size();
    // Both length checks come before any reader runs, so an array of the wrong size fills nothing.
    // With one required field out of three, lengths 1 to 3 pass.
    if (n < required)
      return base::fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, record, required));
    if (n > fields.size()) return base::fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    for (std::size_t i = 0; i < n; ++i) TRY_VOID(fields[i].read(v.items[i]));
    return {};
  }
  if (v.kind != Value::Kind::Object)
    return base::fail(fmt::format("invalid type: {}, expected struct {}", describe(v), record));
  // Records have a handful of fields: a flag per field is all the
  // bookkeeping a duplicate check needs.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    // A key that matches no table entry runs off the end of this loop and is skipped.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return base::fail(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      TRY_VOID(fields[i].read(value));
      break;
    }
  }
  // Checked after all members, so a bad value is reported ahead of a missing field. A null member
  // counts as seen; its reader decides whether null is allowed.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return base::fail(fmt::format("missing field `{}`", fields[i].name));
  return {};
}

base::Result<uint32_t, std::string> read_u32(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
      // 4294967295 still passes; 4294967296 falls through to the refusal that a Signed value gets.
      if (v.unsigned_number <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(v.unsigned_number);
      [[fallthrough]];
    case Value::Kind::Signed:
      return base::fail("invalid value: " + describe(v) + ", expected u32");
    default:
      return base::fail("invalid type: " + describe(v) + ", expected u32");
  }
}

base::Result<float, std::string> read_f32(const Value& v) {
  switch (v.kind) {
    // Integers beyond 24 bits may round: 16777217 becomes 16777216.
    case Value::Kind::Unsigned: return static_cast<float>(v.unsigned_number);
    case Value::Kind::Signed: return static_cast<float>(v.signed_number);
    case Value::Kind::Float: return static_cast<float>(v.float_number);
    default: return base::fail("invalid type: " + describe(v) + ", expected f32");
  }
}

base::Result<std::string, std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return base::fail("invalid type: " + describe(v) + ", expected a string");
  return v.text;
}

base::Result<std::optional<std::string>, std::string> read_optional_string(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::optional<std::string>();
  if (v.kind != Value::Kind::String) return base::fail("invalid type: " + describe(v) + ", expected a string or null");
  return std::optional<std::string>(v.text);
}

}  // namespace recognize::strict
