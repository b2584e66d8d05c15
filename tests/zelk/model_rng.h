// Seeded randomness and little-endian key bytes shared by the model tests:
// the same seed replays the same run of changes, so a failure reproduces.
#pragma once

#include <cstdint>
#include <random>

#include "zelk/types.h"

namespace zelk::testing {

struct Rng {
  std::mt19937_64 engine;
  explicit Rng(uint64_t seed) : engine(seed) {}
  uint64_t below(uint64_t n) { return n == 0 ? 0 : engine() % n; }
  bool chance(int percent) { return below(100) < uint64_t(percent); }
  ByteString bytes(size_t n) {
    ByteString out(n);
    for (auto& b : out) b = uint8_t(engine());
    return out;
  }
};

// `v` as `width` little-endian bytes, the stored form of fixed-width integers.
inline ByteString le(uint64_t v, size_t width) {
  ByteString out(width);
  for (size_t i = 0; i < width; ++i) out[i] = uint8_t(v >> (8 * i));
  return out;
}

}  // namespace zelk::testing
