// Move generation in the fixed order that stored games index into. Internal
// to the rules module; callers use Chess::legal_moves and perft.
#pragma once

#include <cstdint>

#include "rules/moves.h"
#include "rules/position.h"

namespace rules {

class MoveGen {
 public:
  // Appends the pseudo-legal moves in generation order.
  static void pseudo_legal(const Chess& p, MoveList& out);
  // Appends the legal moves in generation order: the pseudo-legal list with
  // every move removed that leaves the mover's king missing or attacked.
  static void legal(const Chess& p, MoveList& out);
  // Number of legal moves, without building the list.
  static uint64_t count_legal(const Chess& p);
};

}  // namespace rules
