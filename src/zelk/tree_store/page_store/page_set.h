// Page sets and maps that many threads change and look up at once: the
// pages a write transaction has allocated and the final checksums noted for
// pages it wrote. Merges running side by side ask about every page they
// read or free, and the commit's checksum walk about every page it
// reaches; a single lock around one node-based container had them queue.
// Entries are spread over shards by hash, each an open-addressing
// container behind a lock of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "zelk/tree_store/page_store/base.h"

namespace zelk {

template <class Container>
class PageShards {
 protected:
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    Container entries;
  };
  // The top bits of the hash: the containers inside use the low ones.
  static size_t index(PageNumber page) { return FastHasher64{}(page) >> 59; }
  Shard& shard(PageNumber page) { return shards_[index(page)]; }
  const Shard& shard(PageNumber page) const { return shards_[index(page)]; }
  void clear_shards() {
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      s.entries = {};
    }
  }

  std::array<Shard, kShards> shards_;
};

class ShardedPageSet : PageShards<absl::flat_hash_set<PageNumber, FastHasher64>> {
 public:
  void insert(PageNumber page) {
    Shard& s = shard(page);
    std::lock_guard lock(s.mutex);
    s.entries.insert(page);
  }
  void insert_all(std::span<const PageNumber> pages) {
    for (PageNumber page : pages) insert(page);
  }
  // Whether the page was there.
  bool erase(PageNumber page) {
    Shard& s = shard(page);
    std::lock_guard lock(s.mutex);
    return s.entries.erase(page) == 1;
  }
  bool contains(PageNumber page) const {
    const Shard& s = shard(page);
    std::lock_guard lock(s.mutex);
    return s.entries.contains(page);
  }
  // Empties the set, giving what it held.
  PageNumberSet take() {
    PageNumberSet out;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      out.insert(s.entries.begin(), s.entries.end());
      s.entries = {};
    }
    return out;
  }
  void clear() { clear_shards(); }
};

// A value per page. Lookups skip every lock while the map is empty.
template <class Value>
class ShardedPageMap : PageShards<absl::flat_hash_map<PageNumber, Value, FastHasher64>> {
  using Base = PageShards<absl::flat_hash_map<PageNumber, Value, FastHasher64>>;

 public:
  void set(PageNumber page, Value value) {
    auto& s = Base::shard(page);
    std::lock_guard lock(s.mutex);
    if (s.entries.insert_or_assign(page, value).second) size_.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<Value> find(PageNumber page) const {
    if (size_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    const auto& s = Base::shard(page);
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(page);
    if (it == s.entries.end()) return std::nullopt;
    return it->second;
  }
  void erase(PageNumber page) {
    if (size_.load(std::memory_order_relaxed) == 0) return;
    auto& s = Base::shard(page);
    std::lock_guard lock(s.mutex);
    if (s.entries.erase(page) == 1) size_.fetch_sub(1, std::memory_order_relaxed);
  }
  void clear() {
    Base::clear_shards();
    size_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t> size_{0};
};

}  // namespace zelk
