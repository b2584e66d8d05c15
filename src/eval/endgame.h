// Endgame terms: the king's placement once the opponent's pieces thin out,
// and the scoring of the won endings against a bare king (knight and bishop,
// rook, queen).
#pragma once

#include <optional>

#include "eval/board_view.h"
#include "eval/score.h"

namespace eval::endgame {

// The king-position value of `side` (an endgame value), 0 while the opponent
// keeps more than 23 phase material.
int32_t king_position_if_needed(const BoardView& v, int side);

// The (0, end) score of `side` in a won ending against a bare king, or none
// when the position is not one of them.
std::optional<MidEnd> special_case(const BoardView& v, int side);

}  // namespace eval::endgame
