// Test support for the table suites: a store over an in-memory file with a
// minimal write transaction (a table tree, the shared freed-pages list and
// page tracker, staging of closed table handles) and commit and abort that
// follow the store's own order: flush and close the table tree, commit the
// page store, then give back the pages the transaction freed (no reader
// holds an older snapshot in these tests).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "zelk/tree_store/page_store/backend.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "zelk/multimap_table.h"
#include "zelk/table.h"
#include "zelk/table_tree.h"
#include "zelk/table_tree_mut.h"

namespace zelk::testing {

// An in-memory file whose bytes a test may change directly.
struct TableFile {
  std::vector<uint8_t> bytes;
  bool fail_set_len = false;  // growing the file fails
};

class TableFileBackend : public StorageBackend {
 public:
  explicit TableFileBackend(std::shared_ptr<TableFile> file) : file_(std::move(file)) {}
  IoResult<uint64_t> len() override { return file_->bytes.size(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    if (offset + out.size() > file_->bytes.size()) return base::fail(IoError::unexpected_eof());
    std::copy_n(file_->bytes.begin() + ptrdiff_t(offset), out.size(), out.begin());
    return {};
  }
  IoResult<void> set_len(uint64_t length) override {
    if (file_->fail_set_len) return base::fail(IoError::from_errno(ENOSPC));
    file_->bytes.resize(length);
    return {};
  }
  IoResult<void> sync_data() override { return {}; }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    if (offset + data.size() > file_->bytes.size()) file_->bytes.resize(offset + data.size());
    std::copy(data.begin(), data.end(), file_->bytes.begin() + ptrdiff_t(offset));
    return {};
  }
  IoResult<void> close() override { return {}; }
  std::string debug_string() const override { return "TableFileBackend"; }

 private:
  std::shared_ptr<TableFile> file_;
};

struct MemoryStore {
  std::shared_ptr<TableFile> file = std::make_shared<TableFile>();
  std::shared_ptr<TransactionalMemory> mem;

  MemoryStore() {
    auto opened = TransactionalMemory::create(std::make_unique<TableFileBackend>(file), true, 4096,
                                              std::nullopt, 64 << 20);
    if (!opened) throw std::runtime_error("store did not open: " + opened.error().to_string());
    mem = std::move(*opened);
    mem->clear_needs_recovery();
  }
};

class TestTransaction : public TableOwner {
 public:
  TestTransaction(std::shared_ptr<TransactionalMemory> mem, std::optional<BtreeHeader> root)
      : mem_(std::move(mem)) {
    tracker_->policy = PageTrackerPolicy::track();
    tables_ = std::make_unique<TableTreeMut>(root, nullptr, mem_, freed_, tracker_);
  }
  ~TestTransaction() {
    if (tables_ && !closed_) tables_->clear_root_updates_and_close();
  }

  void close_table(std::string_view name, std::optional<BtreeHeader> root,
                   uint64_t length) override {
    tables_->stage_update_table_root(name, root, length);
  }
  void table_change_failed(std::string_view name) override { failed_tables.emplace_back(name); }

  std::vector<std::string> failed_tables;

  template <StoredKey K, StoredValue V>
  Table<K, V> open_table(std::string_view name) {
    auto opened = tables_->get_or_create_table<K, V>(name, TableKind::Normal);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    return Table<K, V>(name, opened->first, freed_, tracker_, mem_, *this, nullptr);
  }

  template <StoredKey K, StoredKey V>
  MultimapTable<K, V> open_multimap(std::string_view name) {
    auto opened = tables_->get_or_create_table<K, V>(name, TableKind::Multimap);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    return MultimapTable<K, V>(name, opened->first, opened->second, freed_, tracker_, mem_, *this,
                               nullptr);
  }

  TableTreeMut& tables() { return *tables_; }
  const std::shared_ptr<FreedPageList>& freed() const { return freed_; }
  const std::shared_ptr<SharedPageTracker>& tracker() const { return tracker_; }

  void close_for_abort() {
    tables_->clear_root_updates_and_close();
    closed_ = true;
  }

  // Flushes and closes the table tree; the caller commits the result.
  ClosedTableTree close_for_commit() {
    auto closed = tables_->flush_and_close();
    closed_ = true;
    if (!closed) throw std::runtime_error(closed.error().to_string());
    return std::move(*closed);
  }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<FreedPageList> freed_ = std::make_shared<FreedPageList>();
  std::shared_ptr<SharedPageTracker> tracker_ = std::make_shared<SharedPageTracker>();
  std::unique_ptr<TableTreeMut> tables_;
  bool closed_ = false;
};

struct TableStore {
  MemoryStore store;
  std::optional<BtreeHeader> data_root;
  uint64_t transaction_id = 0;

  std::unique_ptr<TestTransaction> begin() {
    return std::make_unique<TestTransaction>(store.mem, data_root);
  }

  void commit(std::unique_ptr<TestTransaction> txn) {
    ClosedTableTree closed = txn->close_for_commit();
    auto done = store.mem->commit(closed.root, std::nullopt, ++transaction_id, false, TrimPolicy::Off);
    if (!done) throw std::runtime_error(done.error().to_string());
    data_root = closed.root;
    PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
    for (PageNumber p : closed.freed_pages) store.mem->free(p, ignore);
  }

  void abort(std::unique_ptr<TestTransaction> txn) {
    txn->close_for_abort();
    txn.reset();
    auto done = store.mem->rollback_uncommitted_writes();
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  TableTree read_tree() {
    auto tree = TableTree::create(data_root, CacheHint::CommittedOnly, nullptr, store.mem);
    if (!tree) throw std::runtime_error(tree.error().to_string());
    return std::move(*tree);
  }

  // The offset of a committed page's bytes in the file, found by content
  // (tree pages differ from each other); none when not exactly once.
  std::optional<size_t> file_offset_of(PageNumber page) {
    auto bytes = store.mem->get_page(page, CacheHint::CommittedOnly);
    if (!bytes) return std::nullopt;
    ByteView want = bytes->memory();
    const auto& file = store.file->bytes;
    std::optional<size_t> found;
    for (size_t off = 0; off + want.size() <= file.size(); off += 512) {
      if (std::memcmp(file.data() + off, want.data(), want.size()) == 0) {
        if (found) return std::nullopt;
        found = off;
      }
    }
    return found;
  }

  void flip_file_byte(size_t offset) {
    store.file->bytes[offset] ^= 0x5A;
    store.mem->storage().invalidate_cache_all();
  }
};

// Every page a walk over the committed table tree visits, in order.
inline std::vector<PageNumber> walk_pages(TableStore& db) {
  std::vector<PageNumber> pages;
  auto r = db.read_tree().visit_all_pages([&](const std::vector<PageNumber>& path) -> StorageResult<void> {
    pages.push_back(path.back());
    return {};
  });
  if (!r) throw std::runtime_error(r.error().to_string());
  return pages;
}

}  // namespace zelk::testing
