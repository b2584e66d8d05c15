// A forward cursor over a range of a table keyed by u32 ids, answering
// ascending ids: the table side of a merge join with a sorted id list
// (occurrences against `games`, a position set against `occ`). It moves
// with the range's seek, which stays inside the current leaf when the id
// lies there and descends once from the root otherwise, so a dense run of
// ids reads each leaf once and a sparse one costs a descent per id, never
// more than a lookup per id would.
#pragma once

#include <cstdint>
#include <optional>

#include "store/error.h"

namespace store {

// `RangeT` is a zelk range over u32 keys (Range or MultimapRange): next()
// gives an optional (key guard, value) pair, seek(id) moves the front.
template <class RangeT>
class ForwardCursor {
 public:
  using Item = typename RangeT::Item;

  // `range` must not start after the first id that will be asked.
  explicit ForwardCursor(RangeT range) : range_(std::move(range)) {}

  // The entry of `id`, null when the range has none. Ids must not decrease
  // from one call to the next; the entry lives until the next call.
  Result<Item*> find(uint32_t id) {
    if (item_ && item_id_ >= id) return item_id_ == id ? &*item_ : nullptr;
    if (exhausted_) return nullptr;
    // The very next key needs no search.
    if (item_ && id - item_id_ > 1) TRY_VOID(range_.seek(id));
    // A seek lands on the first key >= id; stepping covers the cases where
    // it does not move (the next id, a front between leaves).
    for (;;) {
      item_ = TRY(range_.next());
      if (!item_) {
        exhausted_ = true;
        return nullptr;
      }
      item_id_ = TRY(item_->first.value());
      if (item_id_ >= id) break;
    }
    return item_id_ == id ? &*item_ : nullptr;
  }

 private:
  RangeT range_;
  // The entry the cursor stands on: the first at or after the last id asked.
  std::optional<Item> item_;
  uint32_t item_id_ = 0;
  bool exhausted_ = false;
};

}  // namespace store
