// Public header of store.
// The game list: one page of games picked by a selector, walking the one
// index the selector names in the order of the page; and the complete,
// unpaged id set of a selector, which the explorer and the position search
// take as their game filter. Both read in one read transaction per call
// and skip index rows whose game record is missing.
#pragma once

#include <cstddef>
#include <vector>

#include "store/db.h"
#include "store/error.h"
#include "store/games_query.h"

namespace store {

// One page: `offset` walk steps (or matching games, by selector) skipped,
// then up to `limit` ids collected, and their stored games read; ids
// without a game are dropped after paging. A page of the file that cannot
// be read on the way, among the skipped steps too, fails the call with the
// store's error.
Result<std::vector<GameListItem>> list_games(const Db& db, const GamesQuery& query, size_t offset, size_t limit);

// Every id the selector matches, unordered. `Recent` and `ByIdAsc` give
// every id below the `next_game_id` counter, deleted ones included.
Result<GameIdSet> game_ids_for_filter(const Db& db, const GamesQuery& query);

}  // namespace store
