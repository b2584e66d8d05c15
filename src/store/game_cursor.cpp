#include "store/game_cursor.h"

namespace store {
namespace {

// How many ids ahead a wanted id may lie for the cursor to step to it rather
// than descend from the root: a descent costs about as much as eight steps
// (measured on a 100,000-game file), and ids are dense, so an id gap is
// close to a row gap.
constexpr uint32_t kStepReach = 8;

}  // namespace

Result<std::optional<zelk::ByteView>> GameCursor::find(uint32_t id) {
  using Found = std::optional<zelk::ByteView>;
  if (row_ && row_id_ >= id) {
    if (row_id_ != id) return Found();
    return Found(TRY(row_->second.value()));
  }
  if (exhausted_) return Found();
  if (!range_ || id - row_id_ > kStepReach) {
    row_.reset();
    range_.reset();
    range_.emplace(TRY(games_.range(zelk::RangeBounds::from(zelk::Value<uint32_t>::as_bytes(id)))));
  }
  for (;;) {
    row_ = TRY(range_->next());
    if (!row_) {
      exhausted_ = true;
      return Found();
    }
    row_id_ = TRY(row_->first.value());
    if (row_id_ >= id) break;
  }
  if (row_id_ != id) return Found();
  return Found(TRY(row_->second.value()));
}

}  // namespace store
