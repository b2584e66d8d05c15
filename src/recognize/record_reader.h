// Typed reading of records from the strict JSON tree: field tables for
// records that arrive as an object (keys in any order, unknown keys skipped,
// each known key at most once) or as an array of their values in table
// order, and readers for the scalar types they hold. Error texts name the
// fault the way the recognition server's own tooling prints them ("missing
// field `rows`", "duplicate field `san`"). Internal to the module.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "recognize/strict_json.h"

namespace recognize::strict {

using ReadResult = base::Result<void, std::string>;

// One field of a record. Required fields come before optional ones, so the
// array form may leave out only optional values at its end.
struct Field {
  std::string_view name;
  bool required = true;
  std::function<ReadResult(const Value&)> read;
};

// Reads `v` as the record `record` (its name in error texts) with the given
// fields. A field's reader is called at most once; absent optional fields
// are left to their defaults.
ReadResult read_record(const Value& v, std::string_view record, std::span<const Field> fields);

base::Result<uint32_t, std::string> read_u32(const Value& v);
// Any JSON number, narrowed to 32 bits.
base::Result<float, std::string> read_f32(const Value& v);
base::Result<std::string, std::string> read_string(const Value& v);
// Null reads as absent.
base::Result<std::optional<std::string>, std::string> read_optional_string(const Value& v);

// Every element of an array through `read_one`; the first failure fails all.
template <class T, class ReadOne>
base::Result<std::vector<T>, std::string> read_array(const Value& v, ReadOne&& read_one) {
  if (v.kind != Value::Kind::Array) return base::fail("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto one = read_one(item);
    if (!one) return base::fail(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace recognize::strict
