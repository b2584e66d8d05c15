#include "eval/material.h"

#include <algorithm>

namespace eval::material {
namespace {

// Piece set of one side without pawns and king, packed as knights, bishops,
// rooks and queens in eight bits each: a set-up position may hold up to 64
// pieces of one kind, and a narrower field would let 16 knights pass for a
// bishop.
constexpr int pack(int n, int b, int r, int q) { return n | b << 8 | r << 16 | q << 24; }

int packed_set(const BoardView& v, int side) {
  return pack(v.count(side, KNIGHT), v.count(side, BISHOP), v.count(side, ROOK), v.count(side, QUEEN));
}

struct PawnlessCorrection {
  int own;
  int other;
  int32_t value;
};

// Corrections of pawnless endings by the exact piece sets; any set pair not
// listed gets none.
constexpr PawnlessCorrection PAWNLESS[] = {
    {pack(1, 0, 1, 0), pack(0, 0, 1, 0), -483},   // knight + rook vs rook
    {pack(1, 1, 0, 0), pack(1, 0, 0, 0), -431},   // knight + bishop vs knight
    {pack(1, 1, 0, 0), pack(0, 1, 0, 0), -411},   // knight + bishop vs bishop
    {pack(1, 1, 0, 0), pack(0, 0, 1, 0), -202},   // knight + bishop vs rook
    {pack(2, 0, 0, 0), pack(1, 0, 0, 0), -483},   // two knights vs knight
    {pack(2, 0, 0, 0), pack(0, 1, 0, 0), -453},   // two knights vs bishop
    {pack(2, 0, 0, 0), pack(0, 0, 1, 0), -172},   // two knights vs rook
    {pack(0, 2, 0, 0), pack(1, 0, 0, 0), -205},   // two bishops vs knight
    {pack(0, 2, 0, 0), pack(0, 1, 0, 0), -466},   // two bishops vs bishop
    {pack(0, 2, 0, 0), pack(0, 0, 1, 0), -232},   // two bishops vs rook
    {pack(0, 1, 1, 0), pack(0, 0, 1, 0), -256},   // bishop + rook vs rook
    {pack(0, 0, 2, 0), pack(1, 0, 1, 0), -345},   // two rooks vs knight + rook
    {pack(0, 0, 2, 0), pack(0, 1, 1, 0), -281},   // two rooks vs bishop + rook
    {pack(0, 0, 2, 0), pack(1, 1, 1, 0), 168},    // two rooks vs knight + bishop + rook
    {pack(0, 0, 1, 0), pack(1, 0, 0, 0), -345},   // rook vs knight
    {pack(0, 0, 1, 0), pack(0, 1, 0, 0), -281},   // rook vs bishop
    {pack(0, 0, 1, 1), pack(1, 0, 0, 1), -1818},  // queen + rook vs queen + knight
    {pack(0, 0, 1, 1), pack(0, 1, 0, 1), -1788},  // queen + rook vs queen + bishop
    {pack(0, 0, 0, 1), pack(1, 0, 0, 0), 274},    // queen vs knight
    {pack(0, 0, 0, 1), pack(0, 1, 0, 0), 274},    // queen vs bishop
    {pack(0, 0, 0, 1), pack(0, 0, 1, 0), 274},    // queen vs rook
    {pack(0, 0, 0, 1), pack(0, 0, 2, 0), 81},     // queen vs two rooks
    {pack(0, 0, 0, 1), pack(1, 0, 1, 0), -234},   // queen vs knight + rook
    {pack(0, 0, 0, 1), pack(0, 1, 1, 0), -200},   // queen vs bishop + rook
    {pack(0, 0, 0, 1), pack(2, 1, 0, 0), -28},    // queen vs two knights + bishop
    {pack(0, 0, 0, 1), pack(1, 2, 0, 0), 2},      // queen vs knight + two bishops
    {pack(0, 0, 0, 1), pack(1, 0, 0, 1), 483},    // queen vs queen + knight
    {pack(0, 0, 0, 1), pack(0, 1, 0, 1), 513},    // queen vs queen + bishop
};

int32_t pawnless_correction(const BoardView& v, int s, int o) {
  int own = packed_set(v, s), other = packed_set(v, o);
  for (const auto& row : PAWNLESS)
    if (row.own == own && row.other == other) return row.value;
  return 0;
}

bool only_one(const BoardView& v, int side, int role) {
  return v.count(side, role) == 1 && v.non_pawn_count(side) == 1;
}

// The wrong-coloured bishop with a rook pawn: the defending king on or next
// to the promotion square, or ahead of both the pawn and the attacking king
// near the pawn's file, holds the draw.
int32_t wrong_bishop_correction(const BoardView& v, int s, int o) {
  int pawn = std::countr_zero(v.pieces(s, PAWN));
  int bishop = std::countr_zero(v.pieces(s, BISHOP));
  int pf = file_of(pawn);
  if (pf != 0 && pf != 7) return 0;
  if (v.pieces(o, PAWN) == 0) return 0;
  int promotion = make_square(pf, s == WHITE ? 7 : 0);
  if (is_light(promotion) == is_light(bishop)) return 0;
  int ks = v.king(s), ko = v.king(o);
  if (ks < 0 || ko < 0) return 0;
  if (chebyshev(ko, promotion) <= 1) return -513;
  int ko_rank = relative_rank(s, ko);
  if (abs_diff(file_of(ko), pf) <= 1 && ko_rank > relative_rank(s, pawn) && ko_rank > relative_rank(s, ks))
    return -513;
  return 0;
}

int32_t correction_with_pawns(const BoardView& v, int s, int o) {
  int sp = v.count(s, PAWN), op = v.count(o, PAWN);
  if (v.phase_material(o) < std::min(v.phase_material(s), 31)) {
    bool lone_knight = only_one(v, s, KNIGHT), lone_bishop = only_one(v, s, BISHOP);
    if ((lone_knight || lone_bishop) && sp == 0) return op == 1 ? -119 : op >= 2 ? 39 : 0;
    if (lone_knight && op == 0) return sp == 1 ? -483 : 0;
    if (lone_bishop && sp == 1) return wrong_bishop_correction(v, s, o);
    return 0;
  }
  if (only_one(v, s, BISHOP) && only_one(v, o, BISHOP)) {
    Bits seventh = rank_mask(s == WHITE ? 6 : 1), second = rank_mask(s == WHITE ? 1 : 6);
    if ((v.pieces(s, PAWN) & seventh) || (v.pieces(o, PAWN) & second)) return 0;
    return 137 * (op - sp) / 2;
  }
  return 0;
}

}  // namespace

MidEnd evaluate(const BoardView& v, int side) {
  int s = side, o = side ^ 1;
  MidEnd sum;
  bool equal = true;
  for (int role = PAWN; role <= QUEEN; ++role) {
    int cs = v.count(s, role), co = v.count(o, role);
    sum.mid += (cs - co) * PIECE_VALUE[role].mid;
    sum.end += (cs - co) * PIECE_VALUE[role].end;
    equal = equal && cs == co;
  }
  if (equal) return sum;
  bool any_pawns = v.roles[PAWN] != 0;
  int32_t c = any_pawns ? correction_with_pawns(v, s, o) : pawnless_correction(v, s, o);
  return {sum.mid + c, sum.end + c};
}

}  // namespace eval::material
