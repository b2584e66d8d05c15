// The import's in-memory position map: Zobrist key -> position id for every
// position of the database. It holds tens of millions of entries (about 87
// million after a million games), so every byte per entry counts: it is an
// open-addressing table with linear probing whose slots are just the key and
// the id (12 bytes, no control bytes). An empty slot has the key 0; the key
// 0 itself is kept beside the table.
//
// A key's home slot is its high bits scaled to the capacity. Zobrist keys
// are uniformly spread, so no further mixing is needed, and keys inserted in
// ascending order (the `hash` table's order, and the order of a batch's
// sorted new pairs) fill the table from front to back instead of touching a
// random cache line each.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

namespace store {

class PositionMap {
 public:
  explicit PositionMap(size_t expected = 0) { reserve(expected); }
  ~PositionMap() { release(slots_, capacity_); }
  PositionMap(const PositionMap&) = delete;
  PositionMap& operator=(const PositionMap&) = delete;

  std::optional<uint32_t> find(uint64_t zobrist) const {
    if (zobrist == 0) return zero_id_;
    if (capacity_ == 0) return std::nullopt;
    for (size_t i = home(zobrist);; i = next(i)) {
      const uint64_t k = slots_[i].key();
      if (k == zobrist) return slots_[i].id;
      if (k == 0) return std::nullopt;
    }
  }

  // Starts bringing the key's home slot into the cache, so that a find()
  // for it a little later does not wait on memory.
  void prefetch(uint64_t zobrist) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[home(zobrist)]);
  }

  // Adds the key when absent; gives the id the key now has and whether it
  // was added.
  std::pair<uint32_t, bool> insert(uint64_t zobrist, uint32_t id) {
    if (zobrist == 0) {
      if (zero_id_) return {*zero_id_, false};
      zero_id_ = id;
      return {id, true};
    }
    if (size_ + 1 > max_size()) grow(size_ + 1);
    for (size_t i = home(zobrist);; i = next(i)) {
      Slot& s = slots_[i];
      const uint64_t k = s.key();
      if (k == zobrist) return {s.id, false};
      if (k == 0) {
        s.set(zobrist, id);
        ++size_;
        return {id, true};
      }
    }
  }

  // Makes room for `n` entries without growing again.
  void reserve(size_t n) {
    if (n > max_size()) grow(n);
  }

  // Filling the map from several threads at once (loading it from the
  // `hash` table, adding a batch's new pairs): the key space is cut into `parts` equal ranges, and each
  // thread inserts the keys of one range through its own PartFiller. Each
  // part owns the slots its keys call home; a key whose probe would run
  // into the next part's slots is kept aside and inserted by merge(). Call
  // reserve() for all keys first; nothing else may use the map meanwhile.
  class PartFiller {
   public:
    void insert(uint64_t zobrist, uint32_t id) {
      if (zobrist == 0) {
        aside_.push_back({zobrist, id});
        return;
      }
      for (size_t i = map_->home(zobrist); i < end_; ++i) {
        Slot& s = map_->slots_[i];
        const uint64_t k = s.key();
        if (k == zobrist) return;
        if (k == 0) {
          s.set(zobrist, id);
          ++added_;
          return;
        }
      }
      aside_.push_back({zobrist, id});
    }

   private:
    friend class PositionMap;
    PartFiller(PositionMap* map, size_t end) : map_(map), end_(end) {}
    PositionMap* map_;
    size_t end_;  // the first slot of the next part
    size_t added_ = 0;
    std::vector<std::pair<uint64_t, uint32_t>> aside_;
  };
  // The first key of part `part` of `parts` (the end of the last part is
  // the end of the key space).
  static uint64_t part_start(size_t part, size_t parts) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(part) << 64) / parts);
  }
  PartFiller part_filler(size_t part, size_t parts) {
    return PartFiller(this, part + 1 == parts ? capacity_ : home(part_start(part + 1, parts)));
  }
  // Adds what a filler put in and kept aside; one filler at a time.
  void merge(PartFiller& filler) {
    size_ += filler.added_;
    for (const auto& [zobrist, id] : filler.aside_) insert(zobrist, id);
    filler.aside_.clear();
  }

  size_t size() const { return size_ + (zero_id_ ? 1 : 0); }
  // The bytes the table occupies (the slots).
  size_t memory() const { return capacity_ * sizeof(Slot); }

 private:
  // Two 32-bit halves keep the slot at 12 bytes with 4-byte alignment.
  struct Slot {
    uint32_t lo;
    uint32_t hi;
    uint32_t id;
    uint64_t key() const { return (uint64_t{hi} << 32) | lo; }
    void set(uint64_t k, uint32_t v) {
      lo = static_cast<uint32_t>(k);
      hi = static_cast<uint32_t>(k >> 32);
      id = v;
    }
  };

  // Slots come zeroed straight from the system, in huge pages where it
  // allows: a page is only touched when a slot on it is written, and at
  // hundreds of megabytes both first touches and random look-ups cost far
  // less with fewer, larger pages.
  static Slot* allocate(size_t capacity) {
    void* p = mmap(nullptr, capacity * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, capacity * sizeof(Slot), MADV_HUGEPAGE);
    return static_cast<Slot*>(p);
  }
  static void release(Slot* slots, size_t capacity) {
    if (slots) munmap(slots, capacity * sizeof(Slot));
  }

  // Linear probing stays short up to about 80% load; growing by half again
  // keeps the table between 53% and 80% full.
  static constexpr size_t kLoadPercent = 80;

  size_t max_size() const { return capacity_ / 100 * kLoadPercent + capacity_ % 100 * kLoadPercent / 100; }
  size_t home(uint64_t k) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(k) * capacity_) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }

  void grow(size_t n) {
    size_t cap = std::max<size_t>(16, capacity_ + capacity_ / 2);
    while (cap / 100 * kLoadPercent + cap % 100 * kLoadPercent / 100 < n) cap += cap / 2;
    Slot* const old = slots_;
    const size_t old_capacity = capacity_;
    const size_t entries = size_;
    slots_ = allocate(cap);
    capacity_ = cap;
    size_ = 0;
    // The old slots are nearly in key order, so each part walks both tables
    // front to back.
    constexpr size_t kParts = 64;
    const size_t parts = old_capacity < (size_t{1} << 20) ? 1 : kParts;
    std::vector<PartFiller> fillers;
    fillers.reserve(parts);
    for (size_t p = 0; p < parts; ++p) fillers.push_back(part_filler(p, parts));
    auto move_part = [&](size_t p) {
      // The keys of a part sit from the old home of its first key on, up
      // to the first empty slot after the old home of the next part's
      // first key; a run of full slots may wrap past the end.
      const uint64_t first = part_start(p, parts);
      const uint64_t last = p + 1 == parts ? ~uint64_t{0} : part_start(p + 1, parts) - 1;
      auto old_home = [&](uint64_t k) {
        return static_cast<size_t>((static_cast<unsigned __int128>(k) * old_capacity) >> 64);
      };
      auto take = [&](size_t j) {
        const uint64_t k = old[j].key();
        if (k != 0 && k >= first && k <= last) fillers[p].insert(k, old[j].id);
      };
      const size_t stop = p + 1 == parts ? old_capacity : old_home(part_start(p + 1, parts));
      size_t j = old_home(first);
      for (; j < stop; ++j) take(j);
      for (; j < old_capacity && old[j].key() != 0; ++j) take(j);
      if (j == old_capacity) {
        for (j = 0; j < old_capacity && old[j].key() != 0; ++j) take(j);
      }
    };
    if (parts == 1) {
      move_part(0);
    } else {
      tbb::parallel_for(size_t{0}, parts, move_part);
    }
    for (PartFiller& filler : fillers) merge(filler);
    assert(size_ == entries);
    (void)entries;
    release(old, old_capacity);
  }


  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;  // occupied slots
  std::optional<uint32_t> zero_id_;
};

}  // namespace store
