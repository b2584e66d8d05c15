/*
 * Keeps page buffers in a linear-probing table beside a queue of their keys, which gives the order
 * of eviction. The table decides what is cached: insert adds a new key to both, remove leaves the
 * key's queue entry behind, and pop_lowest_priority passes over queued keys the table no longer
 * holds. Inserting and removing can move entries, so slot pointers do not outlive either.
 */
#include "zelk/tree_store/page_store/read_cache.h"

#include <bit>

#include "base/panic.h"

namespace zelk {

void ReadCache::move_slot(Slot& to, Slot& from) {
  to.key = from.key;
  to.value = std::move(from.value);
  to.note.store(from.note.load(std::memory_order_relaxed), std::memory_order_relaxed);
  to.used.store(from.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
  from.key = kEmpty;
  from.value.reset();
  from.note.store(0, std::memory_order_relaxed);
  from.used.store(false, std::memory_order_relaxed);
}

void ReadCache::grow() {
  size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
  std::unique_ptr<Slot[]> old = std::move(slots_);
  size_t old_capacity = capacity_;
  slots_ = std::make_unique<Slot[]>(capacity);
  capacity_ = capacity;
  mask_ = capacity - 1;
  // home keeps the top bits of the product: 16 slots give 64 - 4 = 60, leaving 4 bits. Mask and
  // shift must be set before place probes with them below.
  shift_ = unsigned(64 - std::countr_zero(capacity));
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].key == kEmpty) continue;
    move_slot(place(old[i].key), old[i]);
  }
}

ReadCache::Slot& ReadCache::place(uint64_t key) {
  for (size_t i = home(key);; i = (i + 1) & mask_) {
    if (slots_[i].key == kEmpty) {
      slots_[i].key = key;
      return slots_[i];
    }
  }
}

std::optional<PageBuffer> ReadCache::insert(uint64_t key, PageBuffer value) {
  MAROLIN_ASSERT(key != kEmpty);
  if (Slot* present = find_mut(key)) {
    std::optional<PageBuffer> old(std::move(present->value));
    present->value = std::move(value);
    present->used.store(false, std::memory_order_relaxed);
    present->note.store(0, std::memory_order_relaxed);
    return old;
  }
  // At most half full, so every probe meets an empty slot to stop at: with 16 slots the ninth key
  // gives 18 > 16 and doubles the table.
  if (2 * (size_ + 1) > capacity_) grow();
  Slot& slot = place(key);
  slot.value = std::move(value);
  slot.used.store(false, std::memory_order_relaxed);
  slot.note.store(0, std::memory_order_relaxed);
  ++size_;
  queue_.push_back(key);
  return std::nullopt;
}

// The entry may have been replaced since the caller looked it up, and a note about the old buffer
// must not stick to the new one. The release store pairs with the acquire load in get_noted.
bool ReadCache::set_note(uint64_t key, const PageBuffer& buffer, uint64_t note) const {
  const Slot* slot = find(key);
  if (slot == nullptr || slot->value != buffer) return false;
  slot->note.store(note, std::memory_order_release);
  return true;
}

void ReadCache::erase_at(size_t i) {
  slots_[i].key = kEmpty;
  slots_[i].value.reset();
  slots_[i].note.store(0, std::memory_order_relaxed);
  slots_[i].used.store(false, std::memory_order_relaxed);
  --size_;
  size_t hole = i;
  for (size_t j = (i + 1) & mask_; slots_[j].key != kEmpty; j = (j + 1) & mask_) {
    // The entry at j may fill the hole when its home does not lie
    // cyclically in (hole, j].
    size_t h = home(slots_[j].key);
    // With 16 slots, hole 14 and j 1 the range wraps: homes 15, 0 and 1 stay, but home 14 moves,
    // since a probe from there would stop at the hole.
    bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    move_slot(slots_[hole], slots_[j]);
    hole = j;
  }
}

std::optional<PageBuffer> ReadCache::remove(uint64_t key) {
  Slot* slot = find_mut(key);
  if (slot == nullptr) return std::nullopt;
  std::optional<PageBuffer> value(std::move(slot->value));
  erase_at(size_t(slot - slots_.get()));
  // The removed key stays in the queue as a stale slot; clean a little from
  // the front so stale slots never outnumber live ones for long.
  if (queue_.size() > 2 * size_) {
    for (int i = 0; i < 2 && !queue_.empty(); ++i) {
      uint64_t k = queue_.front();
      queue_.pop_front();
      if (Slot* live = find_mut(k)) {
        live->used.store(false, std::memory_order_relaxed);
        queue_.push_back(k);
      }
    }
  }
  return value;
}

std::optional<std::pair<uint64_t, PageBuffer>> ReadCache::pop_lowest_priority() {
  if (queue_.empty()) return std::nullopt;
  if (size_ == 0) {
    queue_.clear();
    return std::nullopt;
  }
  // A flagged key loses its flag and goes to the back: with A flagged and B not, B is returned and
  // A stays queued.
  while (!queue_.empty()) {
    uint64_t k = queue_.front();
    queue_.pop_front();
    Slot* slot = find_mut(k);
    if (slot == nullptr) continue;  // stale slot
    if (slot->used.load(std::memory_order_relaxed)) {
      slot->used.store(false, std::memory_order_relaxed);
      queue_.push_back(k);
      continue;
    }
    std::pair<uint64_t, PageBuffer> out(k, std::move(slot->value));
    erase_at(size_t(slot - slots_.get()));
    return out;
  }
  return std::nullopt;
}

// Zero capacity makes the next insert allocate afresh. find tests size_ first, so home never
// shifts by 64, which C++ leaves undefined.
void ReadCache::clear() {
  slots_.reset();
  capacity_ = 0;
  mask_ = 0;
  shift_ = 64;
  size_ = 0;
  queue_.clear();
  queue_.shrink_to_fit();
}

}  // namespace zelk
