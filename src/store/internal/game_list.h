// The game list over the engine of a database (store/game_list.h says what
// each call does).
#pragma once

#include "store/game_list.h"

namespace zelk {
class Database;
}

namespace store {

Result<std::vector<GameListItem>> list_games(const zelk::Database& store, const GamesQuery& query,
                                             size_t offset, size_t limit);
Result<GameIdSet> game_ids_for_filter(const zelk::Database& store, const GamesQuery& query);

}  // namespace store
