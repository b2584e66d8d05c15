// What the tree code needs to know of a tree's key and value types: their
// fixed widths (part of the page format) and the order of encoded keys. The
// lookups, iterators and updates work on encoded bytes only, so one compiled
// body serves every key and value type; the typed handles build the shape
// from Value<K> and Value<V>.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>

#include "zelk/types.h"

namespace zelk {

using KeyCompare = std::weak_ordering (*)(ByteView query, ByteView stored);

struct TreeShape {
  std::optional<size_t> key_width;
  std::optional<size_t> value_width;
  KeyCompare compare = nullptr;
};

template <StoredKey K, StoredValue V>
constexpr TreeShape shape_of() {
  return TreeShape{Value<K>::byte_width, Value<V>::byte_width, &Value<K>::compare};
}

// Byte 0 of every tree page.
inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;

// Stands where a parent or a root header records a page that the running
// write transaction wrote; the commit replaces it by the real checksum.
inline constexpr Checksum PENDING_CHECKSUM = 999;

}  // namespace zelk
