// Small helpers over the store's typed tables shared by the Db operations:
// reading `meta` counters (absent reads as 0) and decoding guarded values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/error.h"
#include "store/internal/engine_error.h"

namespace store {

// A `meta` counter; an absent key reads as 0.
template <class MetaTable>
Result<uint64_t> read_meta(const MetaTable& meta, std::string_view key) {
  auto guard = TRY(meta.get(key));
  if (!guard) return uint64_t{0};
  return TRY(guard->value());
}

// Whether a `meta` key is present with exactly `value`.
template <class MetaTable>
Result<bool> meta_is(const MetaTable& meta, std::string_view key, uint64_t value) {
  auto guard = TRY(meta.get(key));
  if (!guard) return false;
  return TRY(guard->value()) == value;
}

}  // namespace store
