// Test support for the B-tree suites: a page manager over an in-memory file
// that can be told to fail, the transaction's shared freed-page list and page
// tracker, and a structural check of a whole tree (order, separators, entry
// count, page accounting).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/btree_mut.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/backend.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "support/crash_backend.h"

namespace zelk::testing {

// One open store with one write transaction's shared services.
struct Store {
  std::shared_ptr<MemoryDisk> disk = std::make_shared<MemoryDisk>();
  uint64_t cache_bytes;
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  std::shared_ptr<SharedPageTracker> tracker = std::make_shared<SharedPageTracker>();

  explicit Store(uint64_t cache = 64 << 20) : cache_bytes(cache) {
    tracker->policy = PageTrackerPolicy::track();
    reopen();
  }

  // A new page manager over the same file, with empty caches.
  void reopen() {
    mem.reset();
    auto opened = TransactionalMemory::create(std::make_unique<CrashBackend>(disk), true, 4096,
                                              std::nullopt, cache_bytes);
    if (!opened) throw std::runtime_error("store did not open: " + opened.error().to_string());
    mem = std::move(*opened);
    mem->clear_needs_recovery();
  }

  // Reopens and marks the pages of the given committed tree as used, as the
  // store's repair would (the allocators of a reopened file start empty).
  void reopen_with_tree(const std::optional<BtreeHeader>& root, const TreeShape& shape);

  // Commits the tree's root (finalised) and starts the next transaction.
  void commit(std::optional<BtreeHeader> root) {
    static uint64_t transaction_id = 0;
    auto done = mem->commit(root, std::nullopt, ++transaction_id, false, TrimPolicy::Off);
    if (!done) throw std::runtime_error("commit failed: " + done.error().to_string());
    std::lock_guard lock(tracker->mutex);
    tracker->policy = PageTrackerPolicy::track();
  }

  // Commits as `commit` does and gives the pages the transaction freed back
  // to the allocator, as the store does once no reader holds an older
  // snapshot (none does in these tests).
  void commit_and_release(std::optional<BtreeHeader> root) {
    commit(root);
    PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
    for (PageNumber p : freed->pages) mem->free(p, ignore);
    freed->pages.clear();
  }

  template <StoredKey K, StoredValue V>
  BtreeMut<K, V> tree(std::optional<BtreeHeader> root = std::nullopt) {
    return BtreeMut<K, V>(root, nullptr, mem, freed, tracker);
  }

  std::set<PageNumber> tracked() {
    std::lock_guard lock(tracker->mutex);
    auto* set = tracker->policy.tracked();
    return set ? std::set<PageNumber>(set->begin(), set->end()) : std::set<PageNumber>{};
  }
};

// What a structural walk found.
struct TreeFacts {
  std::vector<PageNumber> pages;  // pre-order, duplicates kept
  uint64_t entries = 0;
  size_t height = 0;
  bool pending_anywhere = false;  // a PENDING_CHECKSUM in a branch
};

// Walks the tree from its root and checks (with gtest assertions) that keys
// are strictly ascending across the whole tree, every separator bounds its
// children, and every page is a well-formed leaf or branch.
TreeFacts check_tree(TransactionalMemory& mem, const std::optional<BtreeHeader>& root,
                     const TreeShape& shape);

// Checks (with gtest assertions) a write transaction's page accounting:
// every page of the tree is reached once, no page is both reachable and
// listed as freed, and together they are exactly the committed pages plus
// the pages this transaction allocated. Returns the reachable pages.
std::set<PageNumber> expect_pages_accounted(Store& store, const TreeFacts& facts,
                                            const std::set<PageNumber>& committed);

// Walks `it` to its end and checks (with gtest assertions) that it yields
// exactly the model's pairs, in the model's order.
template <class Model>
void expect_scan(StorageResult<BtreeRangeIter> it, const Model& model) {
  ASSERT_TRUE(it.has_value());
  for (const auto& [key, value] : model) {
    auto entry = it->next();
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    ASSERT_TRUE(std::ranges::equal((*entry)->key(), key));
    ASSERT_TRUE(std::ranges::equal((*entry)->value(), value));
  }
  auto end = it->next();
  ASSERT_TRUE(end.has_value() && !end->has_value());
}

// The checksums of the tree verify from its header (after finalisation).
bool verify_tree(const std::shared_ptr<TransactionalMemory>& mem,
                 const std::optional<BtreeHeader>& root, const TreeShape& shape);

}  // namespace zelk::testing
