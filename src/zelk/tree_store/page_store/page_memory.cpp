#include "zelk/tree_store/page_store/page_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/panic.h"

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

// Blocks come from one large span of address space reserved up front, not
// from a mapping each: mapping, trimming and marking a block takes the
// process's address-space lock for writing, as unmapping one does, and
// every thread touching fresh memory meanwhile queued behind it. A block
// given back is emptied in place (its memory returns to the system and
// reads as zero again), which needs that lock for reading only. Where the
// system will not reserve the span (a strict overcommit policy or an
// address-space limit), or once it is used up, blocks are mapped one by one
// as before.
class BlockSpace {
 public:
  // 2 MiB aligned, so a slot finds its block by masking its address; null
  // when the system has no memory left.
  void* take() {
    uintptr_t base = 0;
    {
      std::lock_guard lock(mutex_);
      if (!returned_.empty()) {
        base = returned_.back();
        returned_.pop_back();
      } else if (begin_ != 0 && next_ < end_) {
        base = next_;
        next_ += kBlockBytes;
      }
    }
    if (base == 0) return map_single();
    void* block = reinterpret_cast<void*>(base);
    populate(block);
    return block;
  }

  void give(uintptr_t base) {
    if (base >= begin_ && base < end_) {
      // Zero again and no longer resident; the range stays reserved.
      (void)::madvise(reinterpret_cast<void*>(base), kBlockBytes, MADV_DONTNEED);
      std::lock_guard lock(mutex_);
      returned_.push_back(base);
      return;
    }
    ::munmap(reinterpret_cast<void*>(base), kBlockBytes);
  }

  static BlockSpace& instance() {
    static BlockSpace* space = new BlockSpace;  // never destroyed, as the arena
    return *space;
  }

 private:
  static constexpr size_t kReservedBytes = size_t(64) << 30;

  BlockSpace() {
    if (void* raw = map_aligned(kReservedBytes)) {
      begin_ = next_ = reinterpret_cast<uintptr_t>(raw);
      end_ = begin_ + kReservedBytes;
    }
  }

  // `bytes` of fresh address space aligned to a block, marked for huge
  // pages; null when refused.
  static void* map_aligned(size_t bytes) {
    void* raw = ::mmap(nullptr, bytes + kBlockBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kBlockBytes - 1) & ~(kBlockBytes - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    uintptr_t end = start + bytes + kBlockBytes;
    if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    (void)::madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return block;
  }

  static void* map_single() {
    void* block = map_aligned(kBlockBytes);
    if (block != nullptr) populate(block);
    return block;
  }

  static void populate(void* block) {
#ifdef MADV_POPULATE_WRITE
    // One call fills the block in; the first touch of each page would
    // otherwise trap. Kernels without it simply fault the pages in later.
    (void)::madvise(block, kBlockBytes, MADV_POPULATE_WRITE);
#endif
  }

  std::mutex mutex_;
  uintptr_t begin_ = 0, end_ = 0, next_ = 0;
  std::vector<uintptr_t> returned_;
};

class PageArena {
 public:
  // The slot for `size` bytes and whether it is still zero, or null when
  // the arena does not serve that size (or the system has no memory left).
  std::pair<uint8_t*, bool> allocate(size_t size) {
    if (class_of(size) < 0) return {nullptr, false};
    std::pair<uint8_t*, bool> slot{nullptr, false};
    allocate_many(size, std::span(&slot, 1));
    return slot;
  }

  PageArenaStats stats() {
    std::lock_guard lock(mutex_);
    size_t empty = 0;
    for (const SizeClass& sc : classes_) empty += sc.empty.size();
    const auto at_hand = size_t(cached.load());
    return PageArenaStats{blocks_.size(), in_use_ - at_hand, empty, at_hand};
  }

  // Up to `out.size()` slots for `size` bytes (a size the arena serves)
  // under one lock; gives how many it took. A new block is taken and
  // filled in with the lock let go: that takes long enough for every other
  // thread wanting a buffer to queue behind it.
  size_t allocate_many(size_t size, std::span<std::pair<uint8_t*, bool>> out) {
    std::unique_lock lock(mutex_);
    size_t n = 0;
    while (n < out.size()) {
      auto slot = allocate_locked(size);
      if (slot.first == nullptr) {
        lock.unlock();
        void* memory = BlockSpace::instance().take();
        lock.lock();
        if (memory == nullptr) break;
        add_block(memory, size);
        continue;
      }
      out[n++] = slot;
    }
    return n;
  }

  // Takes back slots `allocate` gave, under one lock.
  void release_many(std::span<uint8_t* const> slots) {
    std::vector<uintptr_t> emptied;
    {
      std::lock_guard lock(mutex_);
      for (uint8_t* slot : slots) {
        if (!release_locked(slot, emptied)) base::panic("page arena: released slot it does not own");
      }
    }
    return_blocks(emptied);
  }

  // Slots held in threads' caches: handed out by the arena, but not in use.
  std::atomic<int64_t> cached{0};

  // Takes back a slot `allocate` gave; false for memory it does not own.
  bool release(uint8_t* slot, size_t size) {
    if (class_of(size) < 0) return false;
    std::vector<uintptr_t> emptied;
    bool owned;
    {
      std::lock_guard lock(mutex_);
      owned = release_locked(slot, emptied);
    }
    return_blocks(emptied);
    return owned;
  }

  static int class_of(size_t size) {
    if (size < kSmallestSlot || size > kLargestSlot || !std::has_single_bit(size)) return -1;
    return std::countr_zero(size) - std::countr_zero(kSmallestSlot);
  }

 private:
  // A slot, or null when a new block must be mapped first.
  std::pair<uint8_t*, bool> allocate_locked(size_t size) {
    SizeClass& sc = classes_[size_t(class_of(size))];
    Block* b = sc.with_room;
    if (b == nullptr) {
      if (sc.empty.empty()) return {nullptr, false};
      b = sc.empty.back();
      sc.empty.pop_back();
      --kept_;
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

  // Takes back a slot; a block left empty beyond those kept is listed in
  // `emptied`, to go back to the block space once the lock is let go.
  bool release_locked(uint8_t* slot, std::vector<uintptr_t>& emptied) {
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
        emptied.push_back(b->base);
        delete b;
      }
    }
    return true;
  }

  // A block fresh from the block space joins its class's blocks with room.
  void add_block(void* memory, size_t size) {
    auto* b = new Block;
    b->base = reinterpret_cast<uintptr_t>(memory);
    b->slot_bytes = size;
    b->capacity = kBlockBytes / size;
    blocks_.emplace(b->base, b);
    push(classes_[size_t(class_of(size))], b);
  }

  static void return_blocks(const std::vector<uintptr_t>& bases) {
    for (uintptr_t base : bases) BlockSpace::instance().give(base);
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

// Each thread keeps a few slots of each size at hand, taken from and given
// back to the arena a batch at a time: threads merging trees side by side
// each allocate a buffer for every page they write, and the arena's one
// lock, taken per buffer, had become where they queued. A thread's slots go
// back to the arena when it ends.
class ThreadSlots {
 public:
  // A thread holds up to 1 MiB of slots of a size (at least 8 slots) and
  // takes up to 64 at a time, half of what it may hold: with a few dozen
  // slots per batch, threads merging side by side still queued at the
  // arena's lock.
  static constexpr size_t kHeldBytes = size_t(1) << 20;
  static constexpr size_t kBatch = 64;
  static size_t most(size_t size) { return std::max<size_t>(8, kHeldBytes / size); }
  static size_t batch(size_t size) { return std::min(kBatch, most(size) / 2); }

  std::pair<uint8_t*, bool> take(size_t size) {
    auto& slots = classes_[size_t(PageArena::class_of(size))];
    if (slots.empty()) {
      std::array<std::pair<uint8_t*, bool>, kBatch> taken;
      size_t n = arena().allocate_many(size, std::span(taken).first(batch(size)));
      if (n == 0) return {nullptr, false};
      slots.insert(slots.end(), taken.begin(), taken.begin() + ptrdiff_t(n));
      arena().cached.fetch_add(int64_t(n));
    }
    auto slot = slots.back();
    slots.pop_back();
    arena().cached.fetch_sub(1);
    return slot;
  }

  void give(uint8_t* slot, size_t size) {
    auto& slots = classes_[size_t(PageArena::class_of(size))];
    if (slots.size() >= most(size)) give_back_oldest(slots, most(size) / 2);  // the older half
    slots.emplace_back(slot, false);
    arena().cached.fetch_add(1);
  }

  ~ThreadSlots();

 private:
  using Slots = std::vector<std::pair<uint8_t*, bool>>;  // slot, still zero

  // Gives the first `n` slots of a size's list back to the arena.
  static void give_back_oldest(Slots& slots, size_t n) {
    std::vector<uint8_t*> back(n);
    for (size_t i = 0; i < n; ++i) back[i] = slots[i].first;
    slots.erase(slots.begin(), slots.begin() + ptrdiff_t(n));
    arena().cached.fetch_sub(int64_t(n));
    arena().release_many(back);
  }

  std::array<Slots, kClasses> classes_;
};

// This thread's slots once made, and whether they have ended: buffers
// freed later in the thread's exit (held by other thread-local objects)
// go straight back to the arena. Both trivially destructible, so they stay
// readable until the thread is gone.
thread_local ThreadSlots* current_slots = nullptr;
thread_local bool slots_ended = false;

ThreadSlots::~ThreadSlots() {
  current_slots = nullptr;
  slots_ended = true;
  for (size_t c = 0; c < classes_.size(); ++c) give_back_oldest(classes_[c], classes_[c].size());
}

// This thread's slots, made at its first buffer; none once they have ended.
ThreadSlots* thread_slots() {
  if (current_slots == nullptr && !slots_ended) {
    thread_local ThreadSlots slots;
    current_slots = &slots;
  }
  return current_slots;
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every buffer comes from the heap, where it
// watches each one's bounds and lifetime.
constexpr bool kUseArena = false;
#else
constexpr bool kUseArena = true;
#endif

// Memory for `size` bytes, zeroed when asked; sets `from_arena`.
uint8_t* take(size_t size, bool zeroed, bool& from_arena) {
  std::pair<uint8_t*, bool> slot{nullptr, false};
  if (kUseArena && PageArena::class_of(size) >= 0) {
    if (ThreadSlots* slots = thread_slots()) slot = slots->take(size);
    else slot = arena().allocate(size);
  }
  from_arena = slot.first != nullptr;
  if (!from_arena) slot = {new uint8_t[size], false};
  if (zeroed && !slot.second) std::memset(slot.first, 0, size);
  return slot.first;
}

}  // namespace

PageBytes::PageBytes(size_t size) : data_(take(size, true, from_arena_)), size_(size) {}

PageBytes::PageBytes(const PageBytes& other)
    : data_(take(other.size_, false, from_arena_)), size_(other.size_) {
  std::memcpy(data_, other.data_, size_);
}

PageBytes::~PageBytes() {
  if (!from_arena_) delete[] data_;
  else if (current_slots != nullptr) current_slots->give(data_, size_);
  else (void)arena().release(data_, size_);
}

PageArenaStats page_arena_stats() { return arena().stats(); }

}  // namespace zelk
