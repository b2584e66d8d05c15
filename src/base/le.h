// Little-endian loads and stores: every integer in the store file and in the
// stored chess records is little-endian, whatever the host.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace base {

template <class T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <class T>
inline void store_le(void* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t load_u16(const void* p) { return load_le<uint16_t>(p); }
inline uint32_t load_u32(const void* p) { return load_le<uint32_t>(p); }
inline uint64_t load_u64(const void* p) { return load_le<uint64_t>(p); }
inline void store_u16(void* p, uint16_t v) { store_le(p, v); }
inline void store_u32(void* p, uint32_t v) { store_le(p, v); }
inline void store_u64(void* p, uint64_t v) { store_le(p, v); }

// Appends the little-endian bytes of v to a byte string.
template <class T>
inline void append_le(std::string& out, T v) {
  char buf[sizeof(T)];
  store_le(buf, v);
  out.append(buf, sizeof buf);
}

}  // namespace base
