// Position search over the engine of a database (store/position_search.h
// says what each call does).
#pragma once

#include "store/position_search.h"

namespace zelk {
class Database;
}

namespace store {

Result<core::QueryResult> query_filtered_sorted(const zelk::Database& store, const core::Query& query,
                                                const GameIdSet* filter, size_t offset, size_t limit,
                                                bool by_rating);
inline Result<core::QueryResult> query_sorted(const zelk::Database& store, const core::Query& query, size_t offset,
                                              size_t limit, bool by_rating) {
  return query_filtered_sorted(store, query, nullptr, offset, limit, by_rating);
}

}  // namespace store
