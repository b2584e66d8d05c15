// The memory that holds pages: PageBytes, one page's bytes, and the arena it
// comes from. A cache holds many thousands of page buffers of a few sizes,
// and a bulk load allocates one for every page it writes; taken from the
// general heap, each new buffer cost a page fault on first use (most of a
// bulk load's time on a virtual machine). The arena carves buffers of one
// size from 2 MiB blocks (transparent huge pages where the system offers
// them, filled in with one call otherwise), reuses freed slots for the next
// buffer of that size, and gives a block back once all of its slots are free
// and enough empty blocks are kept already (one per size at least, a few
// dozen MiB in all). Each thread keeps up to 1 MiB of slots per size at
// hand, taken and given back in batches. Sizes it does not serve
// (below 512 bytes, above 64 KiB, not a power of two) come from the heap, and
// so does everything under the address sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zelk {

// One page's bytes, zero-filled when made; its size never changes.
class PageBytes {
 public:
  explicit PageBytes(size_t size);
  // A copy with storage of its own.
  PageBytes(const PageBytes& other);
  PageBytes& operator=(const PageBytes&) = delete;
  ~PageBytes();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

 private:
  // Set by the constructors while they take `data_`: declared first.
  bool from_arena_ = false;
  uint8_t* data_;
  size_t size_;
};

// Empty 2 MiB blocks the arena keeps mapped, over all sizes; beyond it
// only the first empty block of a size is kept. The arena serves 8 sizes.
inline constexpr size_t kPageArenaKeptBlocks = 16;
inline constexpr size_t kPageArenaSizes = 8;

// Memory the arena holds (for tests and diagnostics).
struct PageArenaStats {
  size_t blocks = 0;       // 2 MiB blocks mapped
  size_t slots_in_use = 0;
  size_t empty_blocks = 0;  // mapped, no slot in use
  size_t slots_at_hand = 0;  // kept by threads for their next buffers
};
PageArenaStats page_arena_stats();

}  // namespace zelk
