/*
 * Copies a rules position into plain sets and then derives the mailbox from them, so both sets
 * must be filled first.
 */
#include "eval/board_view.h"

#include "rules/position.h"

namespace eval {

BoardView view_of(const rules::Chess& pos) {
  BoardView v;
  const rules::Board& board = pos.board();
  for (int c = 0; c < 2; ++c) v.colors[c] = board.by_color(static_cast<rules::Color>(c)).bits;
  for (int r = 0; r < 6; ++r) v.roles[r] = board.by_role(static_cast<rules::Role>(r)).bits;
  // A black queen gets 1 * 8 + 4 = 12.
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 6; ++r)
      for (Bits b = v.colors[c] & v.roles[r]; b;) v.mailbox[pop_lsb(b)] = static_cast<int8_t>(c * 8 + r);
  v.castling = pos.castling_rights().bits;
  v.turn = rules::index(pos.turn());
  return v;
}

}  // namespace eval
