// A strict JSON reader for bodies that other programs send us. nlohmann's
// document reader keeps only one of two equal keys, so records whose keys
// must be unique are read through its event interface into this small tree,
// which keeps every member of an object in order, duplicates included, and
// every number in the lexical kind it was written in. Internal to the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace recognize::strict {

// Containers may nest this deep; one more level fails the read, so neither
// the reader nor the record decoders can be driven into deep recursion.
inline constexpr std::size_t kMaxDepth = 64;

struct Value {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_number = 0;  // Unsigned: a number without fraction or exponent, >= 0
  int64_t signed_number = 0;     // Signed: a negative number without fraction or exponent
  double float_number = 0;       // Float: any other number
  std::string text;              // String: the text; Float: the number as written
  std::vector<Value> items;                              // Array
  std::vector<std::pair<std::string, Value>> members;   // Object, in document order
};

// Exactly one JSON value, surrounded by nothing but space, tab, line feed
// and carriage return. Fails with a text naming the fault.
base::Result<Value, std::string> parse_strict(std::string_view bytes);

// How a value appears in error texts: `integer `5``, `a string`, `null`...
std::string describe(const Value& v);

}  // namespace recognize::strict
