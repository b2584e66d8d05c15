// Material term: the piece values of both sides with a fixed table of
// corrections for endings that plain piece counting misjudges.
#pragma once

#include "eval/board_view.h"
#include "eval/score.h"

namespace eval::material {

// Values per piece of pawn, knight, bishop, rook and queen.
inline constexpr MidEnd PIECE_VALUE[5] = {{128, 137}, {504, 483}, {519, 513}, {760, 794}, {1566, 1507}};

// Balance of `side`'s material against the other side's, corrections
// included. The corrections are matched on `side`'s pieces only: the
// evaluator calls this once, with White as the side.
MidEnd evaluate(const BoardView& v, int side);

}  // namespace eval::material
