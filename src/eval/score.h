// Scores of the static evaluator: a (middlegame, endgame) pair, a term with
// its phase-blended value, and the twelve-term breakdown of one position.
// Every value is in centipawns from White's point of view.
#pragma once

#include <array>
#include <cstdint>

namespace eval {

// A middlegame and an endgame value, the unit every term function returns.
struct MidEnd {
  int32_t mid = 0;
  int32_t end = 0;

  constexpr MidEnd& operator+=(MidEnd o) {
    mid += o.mid;
    end += o.end;
    return *this;
  }
  friend constexpr MidEnd operator+(MidEnd a, MidEnd b) { return a += b; }
  friend constexpr MidEnd operator-(MidEnd a, MidEnd b) { return {a.mid - b.mid, a.end - b.end}; }
  friend constexpr bool operator==(MidEnd, MidEnd) = default;
};

// One term of the breakdown: its middlegame and endgame values and the value
// blended between them by the game phase.
struct TermScore {
  int32_t mid = 0;
  int32_t end = 0;
  int32_t blended = 0;

  friend constexpr bool operator==(const TermScore&, const TermScore&) = default;
};

// The evaluator's result, term by term. The field order is also the order of
// the keys when the breakdown is written out.
struct EvalBreakdown {
  TermScore material;
  TermScore pst;
  TermScore mobility;
  TermScore pawn_structure;
  TermScore king_safety;
  TermScore rooks;
  TermScore bishops;
  TermScore outposts;
  TermScore threats;
  TermScore space;
  TermScore endgame;
  TermScore total;

  friend constexpr bool operator==(const EvalBreakdown&, const EvalBreakdown&) = default;
};

// Middlegame weight out of 128, indexed by one side's phase material 0 … 31.
inline constexpr std::array<int32_t, 32> PHASE_WEIGHT = {
    0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   4,   12,  24,  36,
    48, 60, 72, 84, 96, 108, 116, 120, 128, 128, 128, 128, 128, 128, 128, 128};

// Phase weight of a side's (uncapped) phase material.
constexpr int32_t phase_weight(int32_t phase_material) {
  return PHASE_WEIGHT[phase_material > 31 ? 31 : phase_material];
}

// Blends a pair with weight w (0 … 128). Each share is divided on its own and
// C++ division truncates toward zero, so -100 / 128 contributes 0, not -1.
constexpr int32_t blend(int32_t w, MidEnd v) {
  return w * v.mid / 128 + (128 - w) * v.end / 128;
}

constexpr TermScore blended_term(int32_t w, MidEnd v) { return {v.mid, v.end, blend(w, v)}; }

}  // namespace eval
