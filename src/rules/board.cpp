/*
 * Fills and clears squares so that the table and the colour and role sets agree, and builds the
 * start position and the piece list from that.
 */
#include "rules/board.h"

namespace rules {

Board Board::startpos() {
  // Built once: every default position (each replay, each FEN read) starts
  // from a copy.
  static const Board start = [] {
    static constexpr Role kBackRank[8] = {Role::Rook, Role::Knight, Role::Bishop, Role::Queen,
                                          Role::King, Role::Bishop, Role::Knight, Role::Rook};
    Board b;
    for (int f = 0; f < 8; ++f) {
      b.set_piece_at(Square(f), Piece{Color::White, kBackRank[f]});
      b.set_piece_at(Square(8 + f), Piece{Color::White, Role::Pawn});
      b.set_piece_at(Square(48 + f), Piece{Color::Black, Role::Pawn});
      b.set_piece_at(Square(56 + f), Piece{Color::Black, kBackRank[f]});
    }
    return b;
  }();
  return start;
}

void Board::set_piece_at(Square s, Piece p) {
  // Without this, a captured piece's bits would stay in its own colour and role sets.
  discard_piece_at(s);
  // A black knight gets 1 + 6 + 1 = 8, which discard_piece_at splits back into 7 / 6 = 1 and 7 % 6
  // = 1.
  table_[s.index] = static_cast<uint8_t>(1 + index(p.color) * 6 + index(p.role));
  colors_[index(p.color)].add(s);
  roles_[index(p.role)].add(s);
}

void Board::discard_piece_at(Square s) {
  const uint8_t c = table_[s.index];
  // An empty square's code would give role index -1 below.
  if (c == 0) return;
  colors_[(c - 1) / 6].remove(s);
  roles_[(c - 1) % 6].remove(s);
  table_[s.index] = 0;
}

std::vector<std::pair<Square, Piece>> Board::into_iter() const {
  std::vector<std::pair<Square, Piece>> out;
  out.reserve(32);
  // Occupied squares have a nonzero code, so piece_at holds a value here.
  for (Square s : occupied()) out.emplace_back(s, *piece_at(s));
  return out;
}

}  // namespace rules
