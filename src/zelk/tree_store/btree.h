// Read-only views of one B-tree: point lookups and the greatest entry. The
// view reads its root page once, when it is made, and hands values out as
// guards on their leaf pages, so nothing is copied and a guard outlives the
// view that produced it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "zelk/error.h"
#include "zelk/tree_store/access_guard.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/cached_file.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

// A transaction's registration with the transaction tracker. The tree code
// only keeps it alive (so a reader's snapshot pages are not reused while a
// view lives); it never looks inside.
using TransactionGuardRef = std::shared_ptr<const void>;

// The untyped view: root header, root page and the page source.
class BtreeView {
 public:
  static StorageResult<BtreeView> create(std::optional<BtreeHeader> root, CacheHint hint,
                                         TransactionGuardRef guard,
                                         std::shared_ptr<TransactionalMemory> mem,
                                         TreeShape shape);

  StorageResult<std::optional<RawGuard>> get(ByteView key) const;
  // Key guard and value guard of the greatest entry.
  StorageResult<std::optional<std::pair<RawGuard, RawGuard>>> last() const;

  const std::optional<BtreeHeader>& header() const { return root_; }

  // True when every page matches the checksum recorded for it, from the
  // root header down; true for an empty tree.
  StorageResult<bool> verify_checksum() const;
  // Every page of the tree, parents before children, with its path.
  StorageResult<void> visit_all_pages(const PageVisitor& visitor) const;
  const std::optional<PageImpl>& root_page() const { return root_page_; }
  CacheHint hint() const { return hint_; }
  const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }
  const TreeShape& shape() const { return shape_; }

 private:
  BtreeView(std::optional<BtreeHeader> root, std::optional<PageImpl> root_page, uint64_t root_note,
            bool root_cached, CacheHint hint, TransactionGuardRef guard,
            std::shared_ptr<TransactionalMemory> mem, TreeShape shape)
      : root_(root),
        root_page_(std::move(root_page)),
        root_note_(root_note),
        root_cached_(root_cached),
        hint_(hint),
        guard_(std::move(guard)),
        mem_(std::move(mem)),
        shape_(shape) {}

  // The root page's kind, checked against the header's checksum.
  StorageResult<uint8_t> root_kind() const;

  std::optional<BtreeHeader> root_;
  std::optional<PageImpl> root_page_;
  uint64_t root_note_ = 0;     // the read cache's note on the root's buffer when it was read
  bool root_cached_ = false;   // whether that buffer is the read cache's
  CacheHint hint_;
  TransactionGuardRef guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  TreeShape shape_;
};

// The typed read-only view of a tree with key type K and value type V.
template <StoredKey K, StoredValue V>
class Btree {
 public:
  using KeyArg = typename Value<K>::Decoded;

  static StorageResult<Btree> create(std::optional<BtreeHeader> root, CacheHint hint,
                                     TransactionGuardRef guard,
                                     std::shared_ptr<TransactionalMemory> mem) {
    return Btree(TRY(BtreeView::create(root, hint, std::move(guard), std::move(mem),
                                       shape_of<K, V>())));
  }

  // The value stored under the key, none when absent.
  StorageResult<std::optional<AccessGuard<V>>> get(const KeyArg& key) const {
    ByteString bytes = Value<K>::as_bytes(key);
    auto found = TRY(view_.get(bytes));
    if (!found) return std::optional<AccessGuard<V>>();
    return std::optional<AccessGuard<V>>(AccessGuard<V>(std::move(*found)));
  }

  // The entry with the greatest key, none for an empty tree.
  StorageResult<std::optional<std::pair<AccessGuard<K>, AccessGuard<V>>>> last() const {
    using Pair = std::pair<AccessGuard<K>, AccessGuard<V>>;
    auto found = TRY(view_.last());
    if (!found) return std::optional<Pair>();
    return std::optional<Pair>(
        Pair(AccessGuard<K>(std::move(found->first)), AccessGuard<V>(std::move(found->second))));
  }

  // A typed face on an untyped view over a tree of this key and value type.
  static Btree from_view(BtreeView view) { return Btree(std::move(view)); }

  StorageResult<bool> verify_checksum() const { return view_.verify_checksum(); }
  StorageResult<void> visit_all_pages(const PageVisitor& visitor) const {
    return view_.visit_all_pages(visitor);
  }

  const std::optional<BtreeHeader>& get_root() const { return view_.header(); }
  uint64_t len() const { return view_.header() ? view_.header()->length : 0; }
  const BtreeView& view() const { return view_; }

 private:
  explicit Btree(BtreeView view) : view_(std::move(view)) {}
  BtreeView view_;
};

}  // namespace zelk
