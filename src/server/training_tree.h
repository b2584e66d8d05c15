// The opening training tree: a player's own repertoire from one position,
// level by level, built from explorer calls over the player's games (as
// White or as Black) and ranked against a reference database.
//
// A node is {"black", "children", "count", "draw", "fen", "is_user",
// "ref_rank", "ref_share", "san", "uci", "white"}: the move, the player's
// games that played it from the parent position and their results, whether
// the player made it, its 1-based place in the reference explorer's list
// for the parent position and its share of the reference games there (an
// unrounded percentage; both null without a reference row), and the nodes
// one level deeper.
//
// Thread contract: plain functions over read transactions; any thread may
// build trees at the same time as imports and other readers.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace store {
class Db;
}

namespace server {

// The deepest tree the route builds.
inline constexpr uint8_t kMaxTrainingDepth = 8;

// The nodes of `fen` for the player's games as `as_white`'s colour, `depth`
// levels deep, leaving out moves played fewer than `min_count` times. The
// player's name is compared as the explorer does (ASCII letters folded).
// Never fails: depth 0, a FEN that does not read, or an explorer failure
// gives an empty level; a reference that fails counts as none.
nlohmann::json build_training_tree(const store::Db& user, const store::Db* reference, std::string_view fen,
                                   std::string_view username, bool as_white, uint8_t depth, uint32_t min_count);

// The route's answer: {"white": {"fen", "children"}, "black": {"fen",
// "children"}}, the White tree built first, both from `fen`.
nlohmann::json training_tree_answer(const store::Db& user, const store::Db* reference, std::string_view fen,
                                    std::string_view username, uint8_t depth, uint32_t min_count);

}  // namespace server
