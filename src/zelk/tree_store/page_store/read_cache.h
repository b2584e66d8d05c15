// One stripe of the page cache's read side: committed pages by file offset.
// Every page access of a reader goes through a lookup here, so the table is
// open addressing with linear probing over one flat array (a hit touches
// one slot, not a bucket and a chain of separately allocated nodes; the
// node walk was the largest single cost of a warm point read). Eviction is
// second chance in insertion order: a lookup only sets the slot's
// "recently used" flag, which is safe under a shared lock. Each slot also
// keeps a note that readers may leave about its buffer (the page checks
// record there that the buffer passed, and for which tree shape); the note
// belongs to the buffer and goes with it. The stripe has no lock of its
// own: the page cache guards every instance.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "zelk/tree_store/page_store/base.h"

namespace zelk {

class ReadCache {
 public:
  ReadCache() = default;
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A hit: the buffer and the note left about it (0 when none).
  struct Hit {
    const PageBuffer* buffer;
    uint64_t note;
  };

  // Inserts or replaces; the flag and the note start cleared. A new key goes
  // to the back of the queue; replacing a present key leaves the queue
  // unchanged. Gives the replaced buffer.
  std::optional<PageBuffer> insert(uint64_t key, PageBuffer value);

  // A hit sets the entry's flag; nothing else changes.
  const PageBuffer* get(uint64_t key) const {
    const Slot* slot = find(key);
    if (slot == nullptr) return nullptr;
    touch(*slot);
    return &slot->value;
  }
  std::optional<Hit> get_noted(uint64_t key) const {
    const Slot* slot = find(key);
    if (slot == nullptr) return std::nullopt;
    touch(*slot);
    return Hit{&slot->value, slot->note.load(std::memory_order_acquire)};
  }

  // Leaves `note` on the entry of `key` when it still holds `buffer` (safe
  // under a shared lock); false otherwise.
  bool set_note(uint64_t key, const PageBuffer& buffer, uint64_t note) const;

  std::optional<PageBuffer> remove(uint64_t key);

  // Removes and returns the entry the second-chance order picks.
  std::optional<std::pair<uint64_t, PageBuffer>> pop_lowest_priority();

  size_t size() const { return size_; }
  size_t queue_size() const { return queue_.size(); }
  bool empty() const { return size_ == 0; }
  void clear();

 private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);

  struct Slot {
    uint64_t key = kEmpty;
    PageBuffer value;
    mutable std::atomic<uint64_t> note{0};
    mutable std::atomic<bool> used{false};
  };

  static void touch(const Slot& slot) {
    // Test first: an unconditional store would make every hit of a hot page
    // write its cache line, which readers on other cores then fight over.
    if (!slot.used.load(std::memory_order_relaxed))
      slot.used.store(true, std::memory_order_relaxed);
  }
  size_t home(uint64_t key) const {
    // Fibonacci hashing: the top bits of the product spread the arithmetic
    // runs of page offsets one stripe holds.
    return size_t((key * 0x9e3779b97f4a7c15ull) >> shift_);
  }
  const Slot* find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return &slot;
      if (slot.key == kEmpty) return nullptr;
    }
  }
  Slot* find_mut(uint64_t key) { return const_cast<Slot*>(std::as_const(*this).find(key)); }
  void grow();
  // Places a key known to be absent; the table has room.
  Slot& place(uint64_t key);
  // Empties slot i and closes the gap (backward shift), so lookups never
  // need tombstones.
  void erase_at(size_t i);
  static void move_slot(Slot& to, Slot& from);

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
  std::deque<uint64_t> queue_;
};

}  // namespace zelk
