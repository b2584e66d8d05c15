// Public header of store.
// The game-list selector: which games a list, an explorer filter or a
// search filter is about, and which index walks them. Built by the caller
// from the user's filter fields (trimmed, empty fields dropped, an ECO
// prefix upper-cased); the walks lower-case names themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <absl/container/flat_hash_set.h>

#include "core/game_meta.h"
#include "store/records.h"

namespace store {

// A game selector; the alternative's index is the declaration order.
struct GamesQuery {
  // All games, newest date first.
  struct Recent {
    bool operator==(const Recent&) const = default;
  };
  // Games whose indexed rating is at least `min`, highest first.
  struct TopRated {
    uint16_t min = 0;
    bool operator==(const TopRated&) const = default;
  };
  // Games with a player (either colour) whose name starts with the prefix,
  // compared lower-cased.
  struct Player {
    std::string prefix;
    bool operator==(const Player&) const = default;
  };
  // Games whose White name starts with `white` and Black name with `black`,
  // each lower-cased and only where given.
  struct WhiteBlack {
    std::optional<std::string> white;
    std::optional<std::string> black;
    bool operator==(const WhiteBlack&) const = default;
  };
  // Games filed in the ECO index under a code starting with the prefix
  // (byte-exact).
  struct Eco {
    std::string prefix;
    bool operator==(const Eco&) const = default;
  };
  // Games whose classified opening (else header ECO and opening) contains
  // the text, case-insensitively.
  struct Opening {
    std::string text;
    bool operator==(const Opening&) const = default;
  };
  // All stored games in ascending id order.
  struct ByIdAsc {
    bool operator==(const ByIdAsc&) const = default;
  };

  std::variant<Recent, TopRated, Player, WhiteBlack, Eco, Opening, ByIdAsc> value;

  bool operator==(const GamesQuery&) const = default;
};

// One row of a game list: the id and the stored header (never the moves).
struct GameListItem {
  uint32_t id = 0;
  core::GameMeta meta;

  bool operator==(const GameListItem&) const = default;
};

// A set of game ids, as a game filter: no order, no duplicates.
using GameIdSet = absl::flat_hash_set<uint32_t>;

}  // namespace store
