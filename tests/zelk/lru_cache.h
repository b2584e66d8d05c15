// The reference model of the read cache's eviction (read_cache_test runs
// the two side by side): a keyed cache with approximate least-recently-used
// eviction (second chance). A lookup only sets an atomic "recently used" flag, so it is safe
// under a shared lock; eviction walks a queue of keys in insertion order and
// sends flagged entries to the back once. The cache has no lock of its own:
// the page cache guards every instance.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zelk/tree_store/page_store/base.h"

namespace zelk {

template <class V>
class LRUCache {
 public:
  // Inserts or replaces; the flag starts cleared. A new key goes to the back
  // of the queue; replacing a present key leaves the queue unchanged.
  std::optional<V> insert(uint64_t key, V value) {
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (inserted) {
      queue_.push_back(key);
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second.value));
    it->second.value = std::move(value);
    it->second.used.store(false, std::memory_order_relaxed);
    return old;
  }

  // A hit sets the entry's flag; the queue is not touched.
  const V* get(uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // Test first: an unconditional store would make every hit of a hot page
    // write its cache line, which readers on other cores then fight over.
    if (!it->second.used.load(std::memory_order_relaxed))
      it->second.used.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  V* get_mut(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.used.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<V> remove(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second.value));
    map_.erase(it);
    // The removed key stays in the queue as a stale slot; clean a little
    // from the front so stale slots never outnumber live ones for long.
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        auto live = map_.find(k);
        if (live != map_.end()) {
          live->second.used.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return value;
  }

  // Removes and returns the entry the second-chance order picks.
  std::optional<std::pair<uint64_t, V>> pop_lowest_priority() {
    if (queue_.empty()) return std::nullopt;
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t k = queue_.front();
      queue_.pop_front();
      auto it = map_.find(k);
      if (it == map_.end()) continue;  // stale slot
      if (it->second.used.load(std::memory_order_relaxed)) {
        it->second.used.store(false, std::memory_order_relaxed);
        queue_.push_back(k);
        continue;
      }
      std::pair<uint64_t, V> out(k, std::move(it->second.value));
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  size_t size() const { return map_.size(); }
  size_t queue_size() const { return queue_.size(); }
  bool empty() const { return map_.empty(); }

  // Visits every entry in the map's iteration order.
  template <class F>
  void for_each(F&& f) {
    for (auto& [k, e] : map_) f(k, e.value);
  }

  void clear() {
    map_.clear();
    queue_.clear();
    queue_.shrink_to_fit();
  }

 private:
  struct Entry {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
    mutable std::atomic<bool> used{false};
  };
  std::unordered_map<uint64_t, Entry, FastHasherU64> map_;
  std::deque<uint64_t> queue_;
};

}  // namespace zelk
