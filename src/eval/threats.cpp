#include "eval/threats.h"

#include <bit>

#include "eval/attack_sets.h"

namespace eval::threats {
namespace {

// Values by the role of the attacked piece (pawn … king).
constexpr MidEnd BY_SAFE_PAWN[6] = {{0, 0}, {76, 56}, {76, 80}, {76, 56}, {65, 14}, {0, 127}};
constexpr MidEnd BY_KNIGHT[6] = {{11, 30}, {13, 36}, {67, 58}, {115, 67}, {79, 77}, {0, 0}};
constexpr MidEnd BY_BISHOP[6] = {{21, 28}, {48, 48}, {36, 86}, {64, 58}, {89, 113}, {0, 0}};
constexpr MidEnd BY_ROOK[6] = {{20, 29}, {47, 39}, {50, 45}, {0, 48}, {95, 121}, {0, 0}};
constexpr MidEnd PAWN_PUSH = {25, 16};
constexpr int32_t KING_THREAT_END = 35;

// Adds `table` for every piece in `targets`, by the piece's role.
MidEnd score_targets(const BoardView& v, Bits targets, const MidEnd (&table)[6]) {
  MidEnd s;
  for (Bits b = targets; b;) s += table[v.mailbox[pop_lsb(b)] & 7];
  return s;
}

}  // namespace

AttackMaps attack_maps(const BoardView& v, int side) {
  AttackMaps m;
  Bits occ = v.occupied();
  m.pawns = pawn_attacks(side, v.pieces(side, PAWN));
  for (Bits b = v.pieces(side, KNIGHT); b;) m.knights |= knight_attacks(pop_lsb(b));
  for (Bits b = v.pieces(side, BISHOP); b;) m.bishops |= bishop_attacks(pop_lsb(b), occ);
  for (Bits b = v.pieces(side, ROOK); b;) m.rooks |= rook_attacks(pop_lsb(b), occ);
  Bits queens = 0, kings = 0;
  for (Bits b = v.pieces(side, QUEEN); b;) queens |= queen_attacks(pop_lsb(b), occ);
  for (Bits b = v.pieces(side, KING); b;) kings |= king_attacks(pop_lsb(b));
  m.all = m.pawns | m.knights | m.bishops | m.rooks | queens | kings;
  return m;
}

MidEnd one_side(const BoardView& v, int side) {
  int other = side ^ 1;
  AttackMaps us = attack_maps(v, side), them = attack_maps(v, other);
  Bits their_pieces = v.colors[other];
  Bits their_non_pawns = their_pieces & ~v.roles[PAWN];
  MidEnd s;

  // Each attacked piece counts once, however many attackers of the kind.
  Bits own_pawns = v.pieces(side, PAWN);
  Bits safe_pawns = own_pawns & (us.all | ~them.all);
  s += score_targets(v, pawn_attacks(side, safe_pawns) & their_non_pawns, BY_SAFE_PAWN);

  Bits weak = (us.all & ~them.all) | ~them.pawns;
  Bits heavy = v.pieces(other, ROOK) | v.pieces(other, QUEEN);
  Bits targets = heavy | (their_pieces & (v.roles[PAWN] | v.roles[KNIGHT] | v.roles[BISHOP]) & weak);
  s += score_targets(v, targets & us.knights, BY_KNIGHT);
  s += score_targets(v, targets & us.bishops, BY_BISHOP);

  Bits rook_targets = v.pieces(other, QUEEN) | (their_pieces & weak & ~v.roles[KING]);
  s += score_targets(v, rook_targets & us.rooks, BY_ROOK);

  // Pawn pushes: the squares a pawn would attack after a single step onto an
  // empty square short of the last rank. Each enemy piece on the union of
  // those squares counts once, even when two pushes would hit it.
  Bits occ = v.occupied();
  Bits last_rank = rank_mask(side == WHITE ? 7 : 0);
  Bits pushed = (side == WHITE ? own_pawns << 8 : own_pawns >> 8) & ~occ & ~last_rank;
  Bits push_hits = pawn_attacks(side, pushed) & their_non_pawns & ~them.pawns & (us.all | ~them.all);
  int n_push = std::popcount(push_hits);
  s += {PAWN_PUSH.mid * n_push, PAWN_PUSH.end * n_push};

  if (v.phase_material(side) < 24) {
    Bits king_att = 0;
    if (int k = v.king(side); k >= 0) king_att = king_attacks(k);
    s.end += KING_THREAT_END * std::popcount(their_pieces & weak & king_att);
  }
  return s;
}

}  // namespace eval::threats
