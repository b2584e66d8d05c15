#include "eval/endgame.h"

#include <algorithm>
#include <bit>

#include "eval/attack_sets.h"

namespace eval::endgame {
namespace {

// King endgame table from White's side, rank 1 first, files a to d (e to h
// mirror them).
constexpr int16_t KING_END[8][4] = {{48, 49, 45, 38},    {68, 58, 50, 51},     {59, 56, 58, 58},
                                    {67, 71, 76, 78},    {85, 95, 102, 102},   {96, 106, 110, 107},
                                    {80, 94, 99, 97},    {33, 69, 76, 80}};

// By the enemy passer's relative rank 1 … 8 (entry 0 unused; ranks 2 … 7
// carry the weights 0, 55, 58, 79, 96, 96).
constexpr int32_t RACE_WEIGHT[9] = {0, 0, 0, 55, 58, 79, 96, 96, 0};

// Scale out of 128 by the side's number of knights, bishops, rooks, queens.
constexpr int32_t KING_SCALE[3] = {224, 144, 128};

// Centre table of the bare-king endings, a1 first (not rank-symmetric).
constexpr int16_t CENTRE[64] = {
    -20, -20, -20, -20, -20, -20, -20, -20,  //
    -20, 0,   0,   0,   0,   0,   0,   -20,  //
    -20, 0,   10,  10,  10,  10,  0,   -20,  //
    -20, 0,   10,  20,  20,  10,  0,   -20,  //
    -20, 0,   10,  10,  10,  10,  0,   -20,  //
    -20, 0,   10,  10,  10,  10,  0,   -20,  //
    -20, 0,   10,  10,  10,  10,  0,   -20,  //
    -20, -20, -20, -20, -20, -20, -20, -20,
};

// Knight and bishop against king, for a light-squared bishop (a dark-squared
// one reads the square XOR 56), a1 first.
constexpr int16_t CORNER[64] = {
    -51, -38, -19, -6, 6,  19, 38,  51,   //
    -38, -19, -6,  0,  -1, 6,  19,  38,   //
    -19, -6,  0,   0,  0,  -1, 6,   19,   //
    -6,  -6,  0,   -3, -3, 0,  -1,  6,    //
    6,   -1,  0,   -3, -3, 0,  0,   -6,   //
    19,  6,   -1,  0,  0,  0,  -6,  -19,  //
    38,  19,  6,   -1, 0,  -6, -19, -38,  //
    51,  38,  19,  6,  -6, -19, -38, -51,
};

// A pawn of `owner` on `sq` with no pawn of its own ahead on its file and no
// pawn of `defender` on its file or the adjacent files ahead of it.
bool passed_against(const BoardView& v, int owner, int sq) {
  Bits ahead = ranks_ahead(owner, rank_of(sq));
  int f = file_of(sq);
  if (v.pieces(owner, PAWN) & file_mask(f) & ahead) return false;
  return !(v.pieces(owner ^ 1, PAWN) & (file_mask(f) | adjacent_files(f)) & ahead);
}

int32_t king_table(const BoardView& v, int side, int k) {
  int sq = side == WHITE ? k : k ^ 63;
  return KING_END[rank_of(sq)][edge_distance(file_of(sq))];
}

}  // namespace

int32_t king_position_if_needed(const BoardView& v, int side) {
  int other = side ^ 1;
  if (v.phase_material(other) > 23) return 0;

  int32_t f_value = 0;
  Bits pawns = v.roles[PAWN];
  int k = v.king(side);
  if (pawns && k >= 0) {
    f_value = king_table(v, side, k);
    constexpr Bits QUEEN_WING = FILE_A | FILE_A << 1 | FILE_A << 2 | FILE_A << 3;
    bool king_on_king_wing = file_of(k) >= 4;
    // The bonus goes to a king on the wing without pawns.
    if (!(pawns & ~QUEEN_WING)) f_value += king_on_king_wing ? 14 : -14;
    else if (!(pawns & QUEEN_WING)) f_value += king_on_king_wing ? -14 : 14;

    int32_t sum = 0;
    for (Bits b = v.pieces(side, PAWN); b;) sum += 108 - 27 * chebyshev(pop_lsb(b), k);
    for (Bits b = v.pieces(other, PAWN); b;) {
      int p = pop_lsb(b);
      int dist = chebyshev(p, k);
      sum += 16 - 4 * dist;
      if (!passed_against(v, other, p)) continue;
      bool behind = side == WHITE ? rank_of(p) < rank_of(k) : rank_of(p) > rank_of(k);
      if (behind) continue;
      int promotion_rank = other == WHITE ? 7 : 0;
      int reach = std::max(abs_diff(file_of(p), file_of(k)), abs_diff(rank_of(k), promotion_rank));
      sum += (8 - dist - reach) * RACE_WEIGHT[relative_rank(other, p)] / 2;
    }
    f_value += sum / 4;
    int pieces = v.non_pawn_count(side);
    if (pieces < 3) f_value = f_value * KING_SCALE[pieces] / 128;
  }

  // Rooks beside their own pawns on a rank, for each such pawn no other own
  // pawn defends.
  int32_t rook_value = 0;
  Bits own_pawns = v.pieces(side, PAWN);
  Bits defended = pawn_attacks(side, own_pawns);
  Bits occ = v.occupied();
  for (Bits b = v.pieces(side, ROOK); b;) {
    int sq = pop_lsb(b);
    if (!(own_pawns & rank_mask(rank_of(sq)))) continue;
    Bits reached = rook_attacks(sq, occ) & rank_mask(rank_of(sq)) & own_pawns;
    rook_value -= 4 * std::popcount(reached & ~defended);
  }
  return f_value + rook_value;
}

std::optional<MidEnd> special_case(const BoardView& v, int side) {
  int other = side ^ 1;
  if (v.colors[other] & ~v.roles[KING]) return std::nullopt;
  if (v.pieces(side, PAWN)) return std::nullopt;
  int ks = v.king(side), ko = v.king(other);
  if (ks < 0 || ko < 0) return std::nullopt;
  int d = chebyshev(ks, ko);
  int n = v.count(side, KNIGHT), b = v.count(side, BISHOP), r = v.count(side, ROOK), q = v.count(side, QUEEN);

  if (n == 1 && b == 1 && r == 0 && q == 0) {
    int bishop = std::countr_zero(v.pieces(side, BISHOP));
    int sq = is_light(bishop) ? ko : ko ^ 56;
    return MidEnd{0, 1064 + CORNER[sq] + 40 - 10 * d};
  }
  if (r == 1 && q == 0 && n == 0 && b == 0) {
    int rook = std::countr_zero(v.pieces(side, ROOK));
    int kv = rank_of(ko), kd = file_of(ko), rr = rank_of(rook), rf = file_of(rook);
    // The rook cuts the king off on the rank or file next to it, towards
    // the centre.
    int rank_cut = kv <= 2 ? (rr == kv + 1 ? kv + 5 : 0) : (rr == kv - 1 ? 11 - kv : 0);
    int file_cut = kd > 2 ? (rf == kd - 1 ? 11 - kd : 0) : (rf == kd + 1 ? kd + 5 : 0);
    return MidEnd{0, 902 - 10 * d + rank_cut + file_cut - CENTRE[ko]};
  }
  if (q == 1 && n == 0 && b == 0 && r == 0) {
    int32_t end = 1575 + 40 - 10 * d - CENTRE[ko];
    int kf = file_of(ko), kr = rank_of(ko);
    bool file_edge = kf == 0 || kf == 7, rank_edge = kr == 0 || kr == 7;
    if (file_edge && rank_edge) {
      if (d == 2) end += 12;
    } else if (file_edge || rank_edge) {
      int next = file_edge ? make_square(kf == 0 ? 1 : 6, kr) : make_square(kf, kr == 0 ? 1 : 6);
      if (king_attacks(ks) & bit(next)) end += 12;
    }
    return MidEnd{0, end};
  }
  return std::nullopt;
}

}  // namespace eval::endgame
