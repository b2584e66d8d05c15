// King safety: the pawn shield in front of the king, weighed against the
// shields it could still reach by castling.
#pragma once

#include "eval/board_view.h"

namespace eval::king_safety {

// Cover of the side's king, 0 unless the opponent keeps more than 12 phase
// material and the side has a king. Used as a middlegame value.
int32_t cover_if_needed(const BoardView& v, int side);

// Pawn-shield value (≤ 0) of a king of `side` standing on `king_sq`.
int32_t cover_at(const BoardView& v, int side, int king_sq);

}  // namespace eval::king_safety
