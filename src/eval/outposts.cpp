#include "eval/attack_sets.h"
#include "eval/pieces.h"

namespace eval::pieces {

MidEnd outposts_one_side(const BoardView& v, int side) {
  struct Value {
    int role;
    MidEnd unsupported, supported;
  };
  static constexpr Value VALUES[] = {{KNIGHT, {29, 19}, {58, 40}}, {BISHOP, {11, 7}, {34, 16}}};
  Bits their_half = side == WHITE ? ~Bits{0} << 32 : ~Bits{0} >> 32;
  // Ranks up to the side's relative rank 7: a pawn on the last rank can
  // never chase anything.
  Bits up_to_seventh = ~rank_mask(side == WHITE ? 7 : 0);
  Bits their_pawns = v.pieces(side ^ 1, PAWN);
  Bits our_pawn_attacks = pawn_attacks(side, v.pieces(side, PAWN));
  MidEnd s;
  for (const auto& val : VALUES) {
    for (Bits b = v.pieces(side, val.role) & their_half; b;) {
      int sq = pop_lsb(b);
      Bits chasers = adjacent_files(file_of(sq)) & ranks_ahead(side, rank_of(sq)) & up_to_seventh;
      if (their_pawns & chasers) continue;
      s += (our_pawn_attacks & bit(sq)) ? val.supported : val.unsupported;
    }
  }
  return s;
}

}  // namespace eval::pieces
