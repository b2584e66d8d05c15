// A forward cursor over a range of a table keyed by integer ids (u32 game
// ids by default), answering ascending ids: the table side of a merge join with a sorted id list
// (occurrences against `games`, a position set against `occ`). It steps
// to near ids and seeks to far ones (a seek stays inside the current leaf
// when the id lies there and descends once from the root otherwise), so a
// dense run of ids reads each leaf once and a sparse one costs at most a
// descent per id, what a lookup per id would cost.
#pragma once

#include <cstdint>
#include <optional>

#include "store/error.h"
#include "store/internal/engine_error.h"

namespace store {

// `RangeT` is a zelk range over `Id` keys (Range or MultimapRange): next()
// gives an optional (key guard, value) pair, seek(id) moves the front.
template <class RangeT, class Id = uint32_t>
class ForwardCursor {
 public:
  // How far ahead an id may lie for the cursor to step to it rather than
  // seek. A seek past the current leaf descends from the root (three page
  // lookups on a large file), stepping crosses into the next leaf with one;
  // ids are dense, so an id gap is close to a row gap. On a 100,000-game
  // file 8 gave the fewest page lookups plus row steps for both a popular
  // and a rare position (from 1 to 16 the explorer's cost moved by less
  // than a tenth).
  static constexpr Id kStepReach = 8;

  using Item = typename RangeT::Item;

  // `range` must not start after the first id that will be asked.
  explicit ForwardCursor(RangeT range) : range_(std::move(range)) {}

  // The entry of `id`, null when the range has none. Ids must not decrease
  // from one call to the next; the entry lives until the next call.
  Result<Item*> find(Id id) {
    if (item_ && item_id_ >= id) return item_id_ == id ? &*item_ : nullptr;
    if (exhausted_) return nullptr;
    if (item_ && id - item_id_ > kStepReach) TRY_VOID(range_.seek(id));
    // After a seek the first step lands on the first key >= id; without one
    // (a near id, or a front standing between leaves, where a seek does not
    // move) the steps walk there.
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
  Id item_id_ = 0;
  bool exhausted_ = false;
};

}  // namespace store
