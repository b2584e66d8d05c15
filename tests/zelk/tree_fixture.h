// Test support for the B-tree suites: a page manager over an in-memory file
// that can be told to fail, the transaction's shared freed-page list and page
// tracker, and a structural check of a whole tree (order, separators, entry
// count, page accounting).
#pragma once

#include <gtest/gtest.h>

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

namespace zelk::testing {

// An in-memory file. Tests flip the switches to make later calls fail.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  bool fail_reads = false;
  bool fail_writes = false;
  bool fail_set_len = false;
  size_t reads = 0;
};

class MemoryBackend : public StorageBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  IoResult<uint64_t> len() override { return file_->bytes.size(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    ++file_->reads;
    if (file_->fail_reads) return base::fail(IoError::from_errno(EIO));
    if (offset + out.size() > file_->bytes.size()) return base::fail(IoError::unexpected_eof());
    std::copy_n(file_->bytes.begin() + offset, out.size(), out.begin());
    return {};
  }
  IoResult<void> set_len(uint64_t length) override {
    if (file_->fail_set_len) return base::fail(IoError::from_errno(ENOSPC));
    file_->bytes.resize(length);
    return {};
  }
  IoResult<void> sync_data() override { return {}; }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    if (file_->fail_writes) return base::fail(IoError::from_errno(EIO));
    if (offset + data.size() > file_->bytes.size()) file_->bytes.resize(offset + data.size());
    std::copy(data.begin(), data.end(), file_->bytes.begin() + offset);
    return {};
  }
  IoResult<void> close() override { return {}; }
  std::string debug_string() const override { return "MemoryBackend"; }

 private:
  std::shared_ptr<MemoryFile> file_;
};

// One open store with one write transaction's shared services.
struct Store {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  std::shared_ptr<SharedPageTracker> tracker = std::make_shared<SharedPageTracker>();

  explicit Store(uint64_t cache_bytes = 64 << 20) {
    tracker->policy = PageTrackerPolicy::track();
    auto opened = TransactionalMemory::create(std::make_unique<MemoryBackend>(file), true, 4096,
                                              std::nullopt, cache_bytes);
    if (!opened) throw std::runtime_error("store did not open: " + opened.error().to_string());
    mem = std::move(*opened);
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

// The checksums of the tree verify from its header (after finalisation).
bool verify_tree(const std::shared_ptr<TransactionalMemory>& mem,
                 const std::optional<BtreeHeader>& root, const TreeShape& shape);

}  // namespace zelk::testing
