// Public header of store.
// Position search: the games that pass through a position matching a
// query (an exact position, pieces on squares, piece counts, or "and"/"or"
// of these). The query is resolved to a set of position ids through the
// position index, the occurrences of those positions give one hit per game
// at its lowest matching ply, and one page of hits is returned with the
// total count, in game-id or rating order.
#pragma once

#include <cstddef>

#include "core/query.h"
#include "core/search_result.h"
#include "store/db.h"
#include "store/error.h"
#include "store/games_query.h"

namespace store {

// `filter`, when given, keeps only games whose id it holds (an empty set
// keeps none). `by_rating` orders by the rating index, highest first; a
// matching game without a rating row then counts in `total` but is on no
// page.
Result<core::QueryResult> query_filtered_sorted(const Db& db, const core::Query& query, const GameIdSet* filter,
                                                size_t offset, size_t limit, bool by_rating);
Result<core::QueryResult> query_sorted(const Db& db, const core::Query& query, size_t offset, size_t limit,
                                       bool by_rating);

}  // namespace store
