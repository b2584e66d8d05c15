#include "zelk/tree_store/page_store/page_memory.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>


namespace zelk {
namespace {

constexpr size_t kBlockBytes = size_t(2) << 20;
constexpr size_t kSmallestSlot = 512;
constexpr size_t kLargestSlot = size_t(64) << 10;
constexpr size_t kClasses = kPageArenaSizes;  // 512 B .. 64 KiB
static_assert(kSmallestSlot << (kClasses - 1) == kLargestSlot);

// A block of slots of one size. Free slots form a list through their first
// bytes; slots never handed out yet lie above `bumped` and are still zero.
struct Block {
  uintptr_t base = 0;
  size_t slot_bytes = 0;
  size_t capacity = 0;
  size_t used = 0;
  size_t bumped = 0;
  void* free_list = nullptr;
  Block* prev = nullptr;  // in its class's list of blocks with free slots
  Block* next = nullptr;
};

// Empty blocks kept mapped for the next buffers, over all sizes. A write
// transaction larger than the cache frees a quarter of its buffers at a
// time and allocates as many again right after: with one kept block, each
// round unmapped most blocks and mapped and filled in fresh ones, which cost
// more than the writes themselves.
constexpr size_t kKeptEmptyBlocks = kPageArenaKeptBlocks;

struct SizeClass {
  Block* with_room = nullptr;  // blocks with a free or never-used slot
  std::vector<Block*> empty;   // kept empty blocks
};

// 2 MiB aligned, so a slot finds its block by masking its address.
void* map_block() {
  void* raw = ::mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + kBlockBytes - 1) & ~(kBlockBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  uintptr_t end = start + 2 * kBlockBytes;
  if (end > aligned + kBlockBytes)
    ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes), end - aligned - kBlockBytes);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  (void)::madvise(block, kBlockBytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // One call fills the block in; the first touch of each page would
  // otherwise trap. Kernels without it simply fault the pages in later.
  (void)::madvise(block, kBlockBytes, MADV_POPULATE_WRITE);
#endif
  return block;
}

class PageArena {
 public:
  // The slot for `size` bytes and whether it is still zero, or null when
  // the arena does not serve that size (or the system has no memory left).
  std::pair<uint8_t*, bool> allocate(size_t size) {
    int c = class_of(size);
    if (c < 0) return {nullptr, false};
    std::lock_guard lock(mutex_);
    SizeClass& sc = classes_[size_t(c)];
    Block* b = sc.with_room;
    if (b == nullptr) {
      if (!sc.empty.empty()) {
        b = sc.empty.back();
        sc.empty.pop_back();
        --kept_;
      } else {
        b = new_block(size);
        if (b == nullptr) return {nullptr, false};
      }
      push(sc, b);
    }
    uint8_t* slot;
    bool zero;
    if (b->free_list != nullptr) {
      slot = static_cast<uint8_t*>(b->free_list);
      std::memcpy(&b->free_list, slot, sizeof(void*));
      zero = false;
    } else {
      slot = reinterpret_cast<uint8_t*>(b->base + b->bumped * b->slot_bytes);
      ++b->bumped;
      zero = true;
    }
    ++b->used;
    ++in_use_;
    if (b->free_list == nullptr && b->bumped == b->capacity) unlink(sc, b);
    return {slot, zero};
  }

  // Takes back a slot `allocate` gave; false for memory it does not own.
  bool release(uint8_t* slot, size_t size) {
    if (class_of(size) < 0) return false;
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(slot) & ~(kBlockBytes - 1));
    if (it == blocks_.end()) return false;  // taken from the heap when no block could be mapped
    Block* b = it->second;
    SizeClass& sc = classes_[size_t(class_of(b->slot_bytes))];
    const bool was_full = b->free_list == nullptr && b->bumped == b->capacity;
    std::memcpy(slot, &b->free_list, sizeof(void*));
    b->free_list = slot;
    --b->used;
    --in_use_;
    if (was_full) push(sc, b);
    if (b->used == 0) {
      unlink(sc, b);
      if (kept_ < kKeptEmptyBlocks || sc.empty.empty()) {
        sc.empty.push_back(b);
        ++kept_;
      } else {
        blocks_.erase(it);
        ::munmap(reinterpret_cast<void*>(b->base), kBlockBytes);
        delete b;
      }
    }
    return true;
  }

  PageArenaStats stats() {
    std::lock_guard lock(mutex_);
    size_t empty = 0;
    for (const SizeClass& sc : classes_) empty += sc.empty.size();
    return PageArenaStats{blocks_.size(), in_use_, empty};
  }

 private:
  static int class_of(size_t size) {
    if (size < kSmallestSlot || size > kLargestSlot || !std::has_single_bit(size)) return -1;
    return std::countr_zero(size) - std::countr_zero(kSmallestSlot);
  }

  Block* new_block(size_t size) {
    void* memory = map_block();
    if (memory == nullptr) return nullptr;
    auto* b = new Block;
    b->base = reinterpret_cast<uintptr_t>(memory);
    b->slot_bytes = size;
    b->capacity = kBlockBytes / size;
    blocks_.emplace(b->base, b);
    return b;
  }

  static void push(SizeClass& sc, Block* b) {
    b->prev = nullptr;
    b->next = sc.with_room;
    if (sc.with_room) sc.with_room->prev = b;
    sc.with_room = b;
  }

  static void unlink(SizeClass& sc, Block* b) {
    if (b->prev) b->prev->next = b->next;
    else if (sc.with_room == b) sc.with_room = b->next;
    if (b->next) b->next->prev = b->prev;
    b->prev = b->next = nullptr;
  }

  std::mutex mutex_;
  std::array<SizeClass, kClasses> classes_;
  std::unordered_map<uintptr_t, Block*> blocks_;
  size_t in_use_ = 0;
  size_t kept_ = 0;  // empty blocks over all classes
};

// Never destroyed: buffers may be released by static objects torn down
// after any arena object would be.
PageArena& arena() {
  static PageArena* instance = new PageArena;
  return *instance;
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every buffer comes from the heap, where it
// watches each one's bounds and lifetime.
constexpr bool kUseArena = false;
#else
constexpr bool kUseArena = true;
#endif

uint8_t* take(size_t size, bool zeroed) {
  auto [slot, zero] = kUseArena ? arena().allocate(size) : std::pair<uint8_t*, bool>(nullptr, false);
  if (slot == nullptr) {
    slot = new uint8_t[size];
    zero = false;
  }
  if (zeroed && !zero) std::memset(slot, 0, size);
  return slot;
}

}  // namespace

PageBytes::PageBytes(size_t size) : data_(take(size, true)), size_(size) {}

PageBytes::PageBytes(const PageBytes& other) : data_(take(other.size_, false)), size_(other.size_) {
  std::memcpy(data_, other.data_, size_);
}

PageBytes::~PageBytes() {
  if (!kUseArena || !arena().release(data_, size_)) delete[] data_;
}

PageArenaStats page_arena_stats() { return arena().stats(); }

}  // namespace zelk
