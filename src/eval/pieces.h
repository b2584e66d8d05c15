// Piece terms of one side: piece-square tables, mobility, the bishop pair
// and bishop patterns, outposts for minor pieces and rook placement.
#pragma once

#include "eval/board_view.h"
#include "eval/score.h"

namespace eval::pieces {

// Piece-square score of the side's knights, bishops, rooks, queens and king
// (the king's table is middlegame only).
MidEnd pst_one_side(const BoardView& v, int side);

// Mobility: safe squares attacked by each knight, bishop, rook and queen,
// with the penalty for a queen out early while minor pieces stay home.
MidEnd mobility_one_side(const BoardView& v, int side);

// Bishop pair, bad bishop, pawns on the opponent's bishop's colour and
// trapped bishops.
MidEnd bishops_one_side(const BoardView& v, int side);

// Knights and bishops in the opponent's half that no enemy pawn can chase.
MidEnd outposts_one_side(const BoardView& v, int side);

// Rooks on the seventh rank, on open files, and trapped by their own king.
MidEnd rooks_one_side(const BoardView& v, int side);

// Safe squares: empty and not attacked by an enemy pawn.
Bits safe_squares(const BoardView& v, int side);

// Squares a rook attacks through the side's own rooks and queens.
Bits rook_xray_attacks(const BoardView& v, int side, int sq);

}  // namespace eval::pieces
