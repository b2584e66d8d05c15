// A set of page numbers that many threads change and look up at once: the
// pages a write transaction has allocated. Merges running side by side ask
// it about every page they read or free, and the commit's checksum walk
// about every page it reaches; a single lock around one node-based set had
// them queue. The pages are spread over shards by hash, each an open-
// addressing set behind a lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <span>

#include <absl/container/flat_hash_set.h>

#include "zelk/tree_store/page_store/base.h"

namespace zelk {

class ShardedPageSet {
 public:
  void insert(PageNumber page) {
    Shard& s = shard(page);
    std::lock_guard lock(s.mutex);
    s.pages.insert(page);
  }
  void insert_all(std::span<const PageNumber> pages) {
    for (PageNumber page : pages) insert(page);
  }
  // Whether the page was there.
  bool erase(PageNumber page) {
    Shard& s = shard(page);
    std::lock_guard lock(s.mutex);
    return s.pages.erase(page) == 1;
  }
  bool contains(PageNumber page) const {
    const Shard& s = shard(page);
    std::lock_guard lock(s.mutex);
    return s.pages.contains(page);
  }
  // Empties the set, giving what it held.
  PageNumberSet take() {
    PageNumberSet out;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      out.insert(s.pages.begin(), s.pages.end());
      s.pages = {};
    }
    return out;
  }
  void clear() {
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      s.pages = {};
    }
  }

 private:
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    absl::flat_hash_set<PageNumber, FastHasher64> pages;
  };
  // The top bits of the hash: the set inside uses the low ones.
  static size_t index(PageNumber page) { return FastHasher64{}(page) >> 59; }
  Shard& shard(PageNumber page) { return shards_[index(page)]; }
  const Shard& shard(PageNumber page) const { return shards_[index(page)]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace zelk
