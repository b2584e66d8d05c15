/*
 * Scores a position by running each term for White and for Black, subtracting, and blending
 * middlegame and endgame values with one phase weight out of 128. A recognised bare-king ending
 * takes a short path that adds only material and the ending's own score. Otherwise the full set of
 * terms is filled in first and summed into the total at the end.
 */
#include "eval/evaluate.h"

#include <algorithm>

#include "eval/endgame.h"
#include "eval/king_safety.h"
#include "eval/material.h"
#include "eval/pawns.h"
#include "eval/pieces.h"
#include "eval/threats.h"

namespace eval {
namespace {

template <class F>
MidEnd difference(const BoardView& v, F term) {
  return term(v, WHITE) - term(v, BLACK);
}

void add_to_total(EvalBreakdown& e, const TermScore& t) {
  e.total.mid += t.mid;
  e.total.end += t.end;
  e.total.blended += t.blended;
}

}  // namespace

EvalBreakdown evaluate(const BoardView& v) {
  EvalBreakdown e;
  // The main terms take the phase from Black's pieces only; White's phase
  // material weighs Black's special-endgame term alone.
  int32_t w = phase_weight(v.phase_material(BLACK));
  int32_t w_white = phase_weight(v.phase_material(WHITE));

  // Material is already White minus Black, so passing it through difference would count the
  // balance about twice.
  e.material = blended_term(w, material::evaluate(v, WHITE));

  auto white_special = endgame::special_case(v, WHITE);
  auto black_special = endgame::special_case(v, BLACK);
  // At most one of the two holds a value, since each requires the other side to be a bare king;
  // the empty one contributes a zero pair.
  if (white_special || black_special) {
    TermScore ws = blended_term(w, white_special.value_or(MidEnd{}));
    TermScore bs = blended_term(w_white, black_special.value_or(MidEnd{}));
    e.endgame = {ws.mid - bs.mid, ws.end - bs.end, ws.blended - bs.blended};
    add_to_total(e, e.material);
    add_to_total(e, e.endgame);
    return e;
  }

  e.pawn_structure = blended_term(w, difference(v, pawns::one_side));
  int32_t cover = king_safety::cover_if_needed(v, WHITE) - king_safety::cover_if_needed(v, BLACK);
  // Cover has no endgame half. With w = 64 a cover of -39 blends to -19, because the division
  // truncates toward zero.
  e.king_safety = {cover, 0, w * cover / 128};
  e.pst = blended_term(w, difference(v, pieces::pst_one_side));
  e.mobility = blended_term(w, difference(v, pieces::mobility_one_side));
  e.bishops = blended_term(w, difference(v, pieces::bishops_one_side));
  e.outposts = blended_term(w, difference(v, pieces::outposts_one_side));
  e.rooks = blended_term(w, difference(v, pieces::rooks_one_side));
  e.threats = blended_term(w, difference(v, threats::one_side));
  int32_t king_end =
      endgame::king_position_if_needed(v, WHITE) - endgame::king_position_if_needed(v, BLACK);
  // The reverse of king safety: an endgame-only value, taking the remaining share 128 - w.
  e.endgame = {0, king_end, (128 - w) * king_end / 128};

  for (const TermScore* t : {&e.material, &e.pst, &e.mobility, &e.pawn_structure, &e.king_safety, &e.rooks,
                             &e.bishops, &e.outposts, &e.threats, &e.space, &e.endgame})
    add_to_total(e, *t);
  return e;
}

EvalBreakdown evaluate(const rules::Chess& pos) { return evaluate(view_of(pos)); }

}  // namespace eval
