// Rebuild of the puzzle filter tables (by rating, by theme, theme counts)
// from the stored puzzles, for files whose filter tables are not known to
// match `puzzles`.
#pragma once

#include <cstdint>

#include "store/error.h"
#include "store/internal/engine_error.h"

namespace zelk {
class Database;
}

namespace store {

// Puzzles per write transaction of the rebuild.
inline constexpr size_t kBackfillChunk = 20000;

// Empties the three filter tables in one commit, then fills them from
// `puzzles` in chunks of kBackfillChunk puzzles, one commit each. Touches
// neither `puzzles`, `puzzle_hash` nor `meta`.
Result<void> backfill_puzzle_filters(zelk::Database& db);

}  // namespace store
