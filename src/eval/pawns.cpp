#include "eval/pawns.h"

#include <bit>

#include "eval/attack_sets.h"

namespace eval::pawns {
namespace {

// Indexed by a file's edge distance 0 … 3.
constexpr MidEnd DOUBLED_ONE[4] = {{-39, 0}, {-12, 0}, {-21, 0}, {-8, -47}};
constexpr MidEnd DOUBLED_MORE[4] = {{0, 0}, {-64, -34}, {-64, -17}, {-64, -14}};
constexpr MidEnd ISOLATED[4] = {{0, -20}, {-4, -29}, {-23, -25}, {-32, -14}};
constexpr int32_t PASSED_FILE_FACTOR[4] = {68, 70, 67, 64};

// Indexed by relative rank 1 … 8 (entry 0 unused; a pawn on its last rank,
// which only a set-up position can hold, gets nothing).
constexpr MidEnd PASSED[9] = {{0, 0},   {0, 0},    {0, 11},   {0, 9},  {0, 37},
                              {43, 88}, {128, 160}, {223, 276}, {0, 0}};
constexpr MidEnd PASSER_RIGHT[9] = {{0, 0},   {0, 0},     {0, 0},     {0, 3},  {42, 44},
                                    {84, 71}, {144, 206}, {320, 320}, {0, 0}};
constexpr MidEnd PASSER_LEFT_ONLY[9] = {{0, 0},   {0, 0},     {0, 0},    {8, 13}, {1, 18},
                                        {37, 38}, {120, 68},  {192, 76}, {0, 0}};

constexpr MidEnd BACKWARD = {-9, -6};
constexpr MidEnd WEAK_UNOPPOSED = {-20, -15};

// Backward test of a pawn with no own pawn beside or behind it on the
// adjacent files. It examines the square in front and, from the second rank,
// the square two in front. The walk stops at a square holding a pawn of
// either colour, and that square itself is not examined: a pawn cannot
// advance onto it, so whether it would be controlled there is moot.
bool is_backward(const BoardView& v, int side, int sq) {
  int dir = side == WHITE ? 8 : -8;
  Bits own = v.pieces(side, PAWN), enemy = v.pieces(side ^ 1, PAWN), all = v.roles[PAWN];
  int f = file_of(sq);
  int steps = relative_rank(side, sq) == 2 ? 2 : 1;
  for (int k = 1; k <= steps; ++k) {
    int target = sq + k * dir;
    if (all & bit(target)) return false;
    // Enemy pawns that would capture on the square.
    int beyond = rank_of(target) + (side == WHITE ? 1 : -1);
    int attackers = std::popcount(enemy & adjacent_files(f) & rank_mask(beyond));
    // Adjacent files whose nearest pawn behind the square is an own pawn.
    int defenders = 0;
    for (int g : {f - 1, f + 1}) {
      if (g < 0 || g > 7) continue;
      for (int r = rank_of(target) - (side == WHITE ? 1 : -1); r >= 0 && r <= 7; r += side == WHITE ? -1 : 1) {
        Bits s = bit(make_square(g, r));
        if (all & s) {
          defenders += (own & s) ? 1 : 0;
          break;
        }
      }
    }
    if (attackers > defenders) return true;
  }
  return false;
}

}  // namespace

MidEnd one_side(const BoardView& v, int side) {
  int other = side ^ 1;
  Bits own = v.pieces(side, PAWN), enemy = v.pieces(other, PAWN);
  bool opponent_has_heavy = (v.pieces(other, ROOK) | v.pieces(other, QUEEN)) != 0;
  Bits passers = 0;
  MidEnd s;

  for (Bits b = own; b;) {
    int sq = pop_lsb(b);
    int f = file_of(sq), r = relative_rank(side, sq), edge = edge_distance(f);
    Bits ahead = ranks_ahead(side, rank_of(sq));

    int own_ahead = std::popcount(own & file_mask(f) & ahead);
    bool doubled = own_ahead > 0;
    if (own_ahead == 1) s += DOUBLED_ONE[edge];
    if (own_ahead >= 2) s += DOUBLED_MORE[edge];

    bool passed = !doubled && !(enemy & (file_mask(f) | adjacent_files(f)) & ahead);
    bool neighbours = (own & adjacent_files(f)) != 0;
    bool weak = false;

    if (!passed && !neighbours) {
      s += ISOLATED[edge];
      weak = true;
    } else if (r < 6 && !(own & adjacent_files(f) & ranks_at_or_behind(side, rank_of(sq)))) {
      if (is_backward(v, side, sq)) {
        s += BACKWARD;
        weak = weak || !passed;
      }
    }

    if (passed) {
      s.mid += PASSED_FILE_FACTOR[edge] * PASSED[r].mid / 64;
      s.end += PASSED_FILE_FACTOR[edge] * PASSED[r].end / 64;
      passers |= bit(sq);
    }

    if (weak && !(enemy & file_mask(f)) && opponent_has_heavy) s += WEAK_UNOPPOSED;

    if (!passed && r >= 4) {
      int32_t bonus = 7 * (r - 3);
      if (f < 7 && (own & bit(sq + 1))) bonus *= 2;
      s += {bonus, bonus};
    }
  }

  for (Bits b = passers; b;) {
    int sq = pop_lsb(b);
    int f = file_of(sq), r = relative_rank(side, sq);
    if (f < 7 && (passers & bit(sq + 1)))
      s += PASSER_RIGHT[r];
    else if (f > 0 && (passers & bit(sq - 1)))
      s += PASSER_LEFT_ONLY[r];
  }

  constexpr Bits CENTRE = bit(27) | bit(28) | bit(35) | bit(36);  // d4 e4 d5 e5
  s.mid += 4 * std::popcount(CENTRE & (own | pawn_attacks(side, own)));

  Bits occ = v.occupied();
  int d2 = side == WHITE ? 11 : 51, e2 = side == WHITE ? 12 : 52;  // d2 e2 / d7 e7
  int step = side == WHITE ? 8 : -8;
  if ((own & bit(d2)) && (occ & bit(d2 + step))) s.mid -= 22;
  if ((own & bit(e2)) && (occ & bit(e2 + step))) s.mid -= 22;
  return s;
}

}  // namespace eval::pawns
