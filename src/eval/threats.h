// Threats: enemy pieces attacked by safe pawns, by minor pieces and rooks on
// weak squares, by pawn pushes and, late in the game, by the king.
#pragma once

#include "eval/board_view.h"
#include "eval/score.h"

namespace eval::threats {

// Squares one side attacks, all pieces together and per attacking role.
struct AttackMaps {
  Bits all = 0;
  Bits pawns = 0;
  Bits knights = 0;
  Bits bishops = 0;
  Bits rooks = 0;
};

// Attack maps of `side` with the full occupancy.
AttackMaps attack_maps(const BoardView& v, int side);

MidEnd one_side(const BoardView& v, int side);

}  // namespace eval::threats
