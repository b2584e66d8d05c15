// A forward cursor over the `games` table for ascending game ids: the merge
// side of a join between a sorted id list (occurrences, a sorted filter) and
// the stored records. It steps along the rows while the next wanted id is
// close and starts a new range at the id when it is far, so a dense run of
// ids costs one row step each and a sparse one a tree descent each, and no
// leaf page is read more than once per run.
#pragma once

#include <cstdint>
#include <optional>

#include "store/error.h"
#include "store/games_query.h"
#include "zelk/table_range.h"

namespace store {

class GameCursor {
 public:
  explicit GameCursor(const GamesTable& games) : games_(games) {}

  // The stored record of `id`, none when `games` has no row for it. Ids must
  // not decrease from one call to the next; the bytes stay readable until
  // the next call.
  Result<std::optional<zelk::ByteView>> find(uint32_t id);

 private:
  using GamesRange = zelk::Range<uint32_t, zelk::Bytes>;

  const GamesTable& games_;
  std::optional<GamesRange> range_;
  // The row the cursor stands on: the first at or after the last id asked.
  std::optional<GamesRange::Item> row_;
  uint32_t row_id_ = 0;
  bool exhausted_ = false;
};

}  // namespace store
