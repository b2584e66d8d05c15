// A prepared view of a position's board for the evaluator: colour and role
// sets, the mailbox, the castling rights and the side to move, plus the small
// square and set helpers every term uses. Building it once per evaluation
// keeps the term functions free of the position type's accessors.
#pragma once

#include <bit>
#include <cstdint>

namespace rules {
class Chess;
}

namespace eval {

using Bits = uint64_t;

// Colour and role numbers follow the rules' numbering.
enum Side : int { WHITE = 0, BLACK = 1 };
enum RoleIndex : int { PAWN = 0, KNIGHT = 1, BISHOP = 2, ROOK = 3, QUEEN = 4, KING = 5 };

inline constexpr int8_t NO_PIECE = -1;

// The board as the evaluator reads it. `mailbox` holds colour × 8 + role per
// square, NO_PIECE for an empty one.
struct BoardView {
  Bits colors[2] = {0, 0};
  Bits roles[6] = {0, 0, 0, 0, 0, 0};
  int8_t mailbox[64];
  Bits castling = 0;  // rook home squares still able to castle
  int turn = WHITE;

  Bits pieces(int side, int role) const { return colors[side] & roles[role]; }
  Bits occupied() const { return colors[0] | colors[1]; }
  int count(int side, int role) const { return std::popcount(pieces(side, role)); }

  // Lowest king square of a side (the rules' "king of a colour"), or -1.
  int king(int side) const {
    Bits k = pieces(side, KING);
    return k ? std::countr_zero(k) : -1;
  }

  // 3 × minor pieces + 5 × rooks + 9 × queens, not capped.
  int phase_material(int side) const {
    return 3 * (count(side, KNIGHT) + count(side, BISHOP)) + 5 * count(side, ROOK) +
           9 * count(side, QUEEN);
  }

  // Number of knights, bishops, rooks and queens of a side.
  int non_pawn_count(int side) const {
    return std::popcount(colors[side] & (roles[KNIGHT] | roles[BISHOP] | roles[ROOK] | roles[QUEEN]));
  }

  // Places a piece on an empty square (used to build views).
  void put(int sq, int side, int role) {
    colors[side] |= Bits{1} << sq;
    roles[role] |= Bits{1} << sq;
    mailbox[sq] = static_cast<int8_t>(side * 8 + role);
  }

  BoardView() {
    for (auto& m : mailbox) m = NO_PIECE;
  }
};

// The view of a rules position.
BoardView view_of(const rules::Chess& pos);

// ---- square and set helpers ----

constexpr Bits bit(int sq) { return Bits{1} << sq; }
constexpr int file_of(int sq) { return sq & 7; }
constexpr int rank_of(int sq) { return sq >> 3; }
constexpr int make_square(int file, int rank) { return rank * 8 + file; }
// Rank counted 1 … 8 from the side's own back rank.
constexpr int relative_rank(int side, int sq) { return side == WHITE ? rank_of(sq) + 1 : 8 - rank_of(sq); }
// min(file, 7 - file): a/h 0, b/g 1, c/f 2, d/e 3.
constexpr int edge_distance(int file) { return file < 7 - file ? file : 7 - file; }
constexpr int abs_diff(int a, int b) { return a > b ? a - b : b - a; }
constexpr int chebyshev(int a, int b) {
  int df = abs_diff(file_of(a), file_of(b)), dr = abs_diff(rank_of(a), rank_of(b));
  return df > dr ? df : dr;
}
// A square is light when file + rank is odd (a1 is dark).
constexpr bool is_light(int sq) { return ((file_of(sq) + rank_of(sq)) & 1) != 0; }
constexpr Bits LIGHT_SQUARES = 0x55AA55AA55AA55AAull;

constexpr Bits FILE_A = 0x0101010101010101ull;
constexpr Bits RANK_1 = 0xFFull;
constexpr Bits file_mask(int file) { return FILE_A << file; }
constexpr Bits rank_mask(int rank) { return RANK_1 << (8 * rank); }
// Files file - 1 and file + 1 where they exist.
constexpr Bits adjacent_files(int file) {
  return (file > 0 ? file_mask(file - 1) : 0) | (file < 7 ? file_mask(file + 1) : 0);
}
// Ranks strictly ahead of `rank` in the side's direction of play.
constexpr Bits ranks_ahead(int side, int rank) {
  if (side == WHITE) return rank >= 7 ? 0 : ~Bits{0} << (8 * (rank + 1));
  return rank <= 0 ? 0 : ~Bits{0} >> (8 * (8 - rank));
}
// Ranks at or behind `rank` seen from the side.
constexpr Bits ranks_at_or_behind(int side, int rank) { return ~ranks_ahead(side, rank); }

constexpr int pop_lsb(Bits& b) {
  int sq = std::countr_zero(b);
  b &= b - 1;
  return sq;
}

}  // namespace eval
