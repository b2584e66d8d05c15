// The answer of a position search: how many games matched and one page of
// hits, each naming a game, the ply of the match and the game's header.
// Its JSON form is the answer of the position-search request.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/game_meta.h"

namespace core {

// One matching game.
struct Hit {
  uint32_t game_id = 0;
  uint16_t ply = 0;
  GameMeta meta;
  bool operator==(const Hit&) const = default;
};

// A page of matches and the total count.
struct QueryResult {
  uint64_t total = 0;
  std::vector<Hit> hits;
  bool operator==(const QueryResult&) const = default;
};

// JSON objects with one member per field, named as the field; members are
// kept in ascending order of name (nlohmann::json objects are sorted maps).
nlohmann::json to_json(const GameMeta& m);
nlohmann::json to_json(const Hit& h);
nlohmann::json to_json(const QueryResult& r);

}  // namespace core
