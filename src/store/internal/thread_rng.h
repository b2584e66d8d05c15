// The calling thread's own random generator, seeded once per thread from
// the system's random source: draws never share state between threads.
#pragma once

#include <random>

namespace store {

inline std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  return rng;
}

}  // namespace store
