// A small fail-hard alpha-beta search over the static evaluator, used only to
// explain positions: the breakdown shown belongs to the end of the best line,
// not to a position in the middle of an exchange. No transposition table, no
// iterative deepening, no time limit: its brake is a node budget, and it is
// deterministic (moves are visited in a stable order over the rules'
// generation order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules/moves.h"
#include "rules/position.h"

namespace eval {

// The full window; the name INFINITY is taken by <cmath>.
inline constexpr int32_t SCORE_INFINITY = 1'000'000;
// Score of a checkmated side to move (no distance-to-mate adjustment).
inline constexpr int32_t MATE_SCORE = -900'000;
// A node stops expanding further moves once this many nodes were entered.
inline constexpr uint64_t NODE_BUDGET = 150'000;
// Deepest search the main search nests; larger requests are clamped to it so
// that a huge depth can neither exhaust the stack nor wrap around to a
// negative number.
inline constexpr uint32_t MAX_SEARCH_DEPTH = 32;

// Result of `search`: the principal variation in SAN, the position at its
// end, and the root score from White's point of view.
struct Searched {
  std::vector<std::string> line;
  rules::Chess leaf;
  int32_t score = 0;

  friend bool operator==(const Searched&, const Searched&) = default;
};

// Searches `depth` plies (0 counts as 1, more than MAX_SEARCH_DEPTH as
// MAX_SEARCH_DEPTH) and then captures only.
Searched search(const rules::Chess& pos, uint32_t depth);

// The position after playing out the pending captures (the quiescence line).
rules::Chess settle(const rules::Chess& pos);

// Sorts moves for the search: captures first, most valuable victim first and
// least valuable attacker first among equal victims; quiet moves keep their
// order behind them. The sort is stable.
void order_moves(rules::MoveList& moves, const rules::Chess& pos);

// Ordering key of one move in `pos` (lower sorts first).
int32_t order_key(const rules::Move& m, const rules::Chess& pos);

}  // namespace eval
