// Move generation in the fixed order that stored games index into. Internal
// to the rules module; callers use Chess::legal_moves and perft.
#pragma once

#include <cstdint>
#include <optional>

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
  // The legal move at `index` of the generation order, none past the end;
  // builds only the part of the list that holds it (a stored game's move
  // byte is such an index).
  static std::optional<Move> legal_at(const Chess& p, uint64_t index);
};

}  // namespace rules
