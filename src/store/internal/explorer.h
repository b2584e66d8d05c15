// The opening explorer over the engine of a database (store/explorer.h says
// what each call does).
#pragma once

#include "store/explorer.h"

namespace zelk {
class Database;
}

namespace store {

Result<std::vector<MoveStat>> explore_filtered(const zelk::Database& store, std::string_view fen,
                                               const GameIdSet* filter);
inline Result<std::vector<MoveStat>> explore(const zelk::Database& store, std::string_view fen) {
  return explore_filtered(store, fen, nullptr);
}
Result<std::vector<MoveStat>> explore_as(const zelk::Database& store, std::string_view fen, std::string_view player,
                                         bool as_white);

}  // namespace store
