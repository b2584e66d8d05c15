// Pawn structure of one side: doubled, isolated, backward and passed pawns,
// advanced pawns, connected passers, the centre and blocked centre pawns.
#pragma once

#include "eval/board_view.h"
#include "eval/score.h"

namespace eval::pawns {

MidEnd one_side(const BoardView& v, int side);

}  // namespace eval::pawns
