// Term functions one by one, on small positions that show each rule.
#include <gtest/gtest.h>

#include "eval/endgame.h"
#include "eval/evaluate.h"
#include "eval/king_safety.h"
#include "eval/material.h"
#include "eval/pawns.h"
#include "eval/pieces.h"
#include "eval/threats.h"
#include "eval_test_util.h"

namespace eval {
namespace {

using testing_util::view;

// ---- material ----

TEST(Material, Corrections) {
  struct Case {
    const char* fen;
    MidEnd want;
  };
  const Case cases[] = {
      // Equal counts: no correction.
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {0, 0}},
      // Two bishops against bishop, no pawns: 519 - 466, 513 - 466.
      {"4k3/8/3b4/8/8/8/8/2B1KB2 w - - 0 1", {53, 47}},
      // The same with colours exchanged gets no correction.
      {"2b1kb2/8/8/8/8/3B4/8/4K3 w - - 0 1", {-519, -513}},
      // Queen against rook: +274 for White's queen only.
      {"4k3/8/8/8/8/8/8/3QK2r w - - 0 1", {1080, 987}},
      {"3qk2R/8/8/8/8/8/8/4K3 w - - 0 1", {-806, -713}},
      // Bishop and h-pawn, a light-squared bishop that does not control the
      // dark h8, defending king on g8: -513.
      {"6k1/8/7p/8/8/7P/8/1B2K3 w - - 0 1", {519 - 513, 513 - 513}},
      // A dark-squared bishop controls h8: no correction.
      {"6k1/8/7p/8/8/7P/8/2B1K3 w - - 0 1", {519, 513}},
      // Lone knight without pawns against two pawns: +39.
      {"4k3/p7/p7/8/8/8/8/1N2K3 w - - 0 1", {504 - 256 + 39, 483 - 274 + 39}},
      // Lone knight without pawns against one pawn: -119.
      {"4k3/p7/8/8/8/8/8/1N2K3 w - - 0 1", {504 - 128 - 119, 483 - 137 - 119}},
      // Knight and one pawn against a bare king: -483.
      {"4k3/8/8/8/8/8/P7/1N2K3 w - - 0 1", {504 + 128 - 483, 483 + 137 - 483}},
      // Opposite bishops, White a pawn down: 137 * 1 / 2 = 68.
      {"4k3/pp6/8/3b4/8/8/P7/2B1K3 w - - 0 1", {-128 + 68, -137 + 68}},
      // ... but no correction when Black has a pawn on White's second rank.
      {"4k3/p7/8/3b4/8/8/Pp6/2B1K3 w - - 0 1", {-128, -137}},
  };
  for (const auto& c : cases) EXPECT_EQ(material::evaluate(view(c.fen), WHITE), c.want) << c.fen;
}

// ---- piece-square tables ----

TEST(PieceSquare, FileMirrorAndColourRotation) {
  auto white = [](const char* fen) {
    return pieces::pst_one_side(view(fen), WHITE) - pieces::pst_one_side(view("4k3/8/8/8/8/8/8/4K3 w - - 0 1"), WHITE);
  };
  auto black = [](const char* fen) {
    return pieces::pst_one_side(view(fen), BLACK) - pieces::pst_one_side(view("4k3/8/8/8/8/8/8/4K3 w - - 0 1"), BLACK);
  };
  // A knight on c3 and on f3 score alike.
  EXPECT_EQ(white("4k3/8/8/8/8/2N5/8/4K3 w - - 0 1"), (MidEnd{2, -13}));
  EXPECT_EQ(white("4k3/8/8/8/8/5N2/8/4K3 w - - 0 1"), (MidEnd{2, -13}));
  // A Black piece on s scores as a White one on s XOR 63: c3 reads f6.
  EXPECT_EQ(black("4k3/8/8/8/8/2n5/8/4K3 w - - 0 1"), (MidEnd{3, -16}));
  EXPECT_EQ(white("4k3/8/5N2/8/8/8/8/4K3 w - - 0 1"), (MidEnd{3, -16}));
  EXPECT_EQ(black("4k3/8/8/8/8/8/8/q3K3 w - - 0 1"), white("Q3k3/8/8/8/8/8/8/4K3 w - - 0 1"));

  // The king's table is middlegame only.
  EXPECT_EQ(pieces::pst_one_side(view("4k3/8/8/8/8/8/8/6K1 w - - 0 1"), WHITE), (MidEnd{43, 0}));
  EXPECT_EQ(pieces::pst_one_side(view("4k3/8/8/8/3K4/8/8/8 w - - 0 1"), WHITE), (MidEnd{-128, 0}));
}

// ---- pawn structure ----

TEST(Pawns, WorkedExamples) {
  struct Case {
    const char* fen;
    MidEnd want;
  };
  const Case cases[] = {
      // e2 isolated and unopposed against a d7 pawn, Black holding a rook.
      {"r3k3/3p4/8/8/8/8/4P3/4K3 w - - 0 1", {-52, -29}},
      // d2 doubled (-8, -47) and isolated (-32, -14); d3 passed (0, 9);
      // +4 for e4; -22 for the blocked d2 pawn.
      {"4k3/8/8/8/8/3P4/3P4/4K3 w - - 0 1", {-58, -52}},
      // A lone passed pawn is never isolated.
      {"4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", {0, 11}},
      // Connected passers on d5 and e5: each (43, 88) scaled by 64/64; d5
      // has a passer on its right (84, 71 at relative rank 5), e5 one on its
      // left only (37, 38); the centre counts d5 and e5.
      {"4k3/8/8/3PP3/8/8/8/4K3 w - - 0 1", {43 + 43 + 84 + 37 + 8, 88 + 88 + 71 + 38}},
  };
  for (const auto& c : cases) EXPECT_EQ(pawns::one_side(view(c.fen), WHITE), c.want) << c.fen;
}

TEST(Pawns, BackwardWalkDoesNotExamineABlockedSquare) {
  // c2 has a neighbour on d5 and none beside or behind it. c3 is free of
  // attackers; c4 holds a pawn, so the walk stops there without examining
  // it, although b5 would attack it: c2 is not backward. d5 is a passer
  // (43, 88) and +4 for the centre.
  EXPECT_EQ(pawns::one_side(view("4k3/8/8/1p1P4/2p5/8/2P5/4K3 w - - 0 1"), WHITE), (MidEnd{47, 88}));
  // With c4 empty the square is examined and c2 is backward (-9, -6); it is
  // also weak, and with no enemy pawn on the c-file and a Black rook on the
  // board, unopposed (-20, -15). d5 is still passed.
  EXPECT_EQ(pawns::one_side(view("r3k3/8/8/1p1P4/8/8/2P5/4K3 w - - 0 1"), WHITE),
            (MidEnd{43 + 4 - 9 - 20, 88 - 6 - 15}));
}

// ---- king cover ----

TEST(KingSafety, Cover) {
  // Black holds a queen and a rook (14 phase material), so the cover counts.
  struct Case {
    const char* fen;
    int32_t want;
  };
  const Case cases[] = {
      {"q3k2r/8/8/8/8/8/5PPP/6K1 w - - 0 1", 0},    // sum 5 is capped at 0
      {"q3k2r/8/8/8/8/8/5P1P/6K1 w - - 0 1", -70},  // no g-pawn
      {"q3k2r/8/8/8/8/6P1/5P1P/6K1 w - - 0 1", -13},  // g-pawn on g3
      {"q3k2r/8/8/8/4K3/8/5PPP/8 w - - 0 1", -39},  // king off its first two ranks
      {"q3k3/8/8/8/8/8/5P1P/6K1 w - - 0 1", 0},     // a lone queen (9) is not enough
      {"q3k2r/8/8/8/8/8/5P1P/7K w - - 0 1", -70},   // h1 is judged as g1
  };
  for (const auto& c : cases) EXPECT_EQ(king_safety::cover_if_needed(view(c.fen), WHITE), c.want) << c.fen;
  // With castling rights the current shield weighs two thirds.
  BoardView v = view("q3k2r/8/8/8/8/8/PPPPP1PP/R3K2R w KQ - 0 1");
  int32_t cur = king_safety::cover_at(v, WHITE, 4);
  int32_t g1 = king_safety::cover_at(v, WHITE, 6), b1 = king_safety::cover_at(v, WHITE, 1);
  EXPECT_EQ(king_safety::cover_if_needed(v, WHITE), 2 * cur / 3 + std::min(g1, b1) / 3);
  EXPECT_EQ(cur, -42);  // d2 15 + e2 15 + empty f-file -33 - 39
  EXPECT_EQ(g1, -42);   // empty f-file -33 + g2 23 + h2 7 - 39
  EXPECT_EQ(b1, 0);
}

// ---- endgame ----

TEST(Endgame, SpecialEndings) {
  struct Case {
    const char* fen;
    int32_t want_end;
  };
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", 1565},
      {"8/5k2/8/8/8/8/2K5/4R3 w - - 0 1", 848},
      // Defending king on e8, rook on rank 7: rank cut 11 - 7 = 4; d = 2,
      // file cut none, centre -20: 902 - 20 + 4 + 20.
      {"4k3/R7/4K3/8/8/8/8/8 w - - 0 1", 906},
      // Knight and light-squared bishop drive to a8/h1: king on a8, d = 2.
      {"k7/8/1K6/8/8/8/8/4NB2 w - - 0 1", 1064 + 51 + 40 - 20},
      // Queen with the defending king on the edge and the attacking king
      // covering the square next to it: +12.
      {"4k3/8/4K3/8/8/8/8/Q7 w - - 0 1", 1575 + 40 - 20 + 20 + 12},
  };
  for (const auto& c : cases) {
    auto s = endgame::special_case(view(c.fen), WHITE);
    ASSERT_TRUE(s.has_value()) << c.fen;
    EXPECT_EQ(s->mid, 0) << c.fen;
    EXPECT_EQ(s->end, c.want_end) << c.fen;
  }
  // Not a special ending: pawns for the strong side, or a piece left to the
  // defender.
  EXPECT_FALSE(endgame::special_case(view("4k3/8/8/8/8/8/P7/3QK3 w - - 0 1"), WHITE));
  EXPECT_FALSE(endgame::special_case(view("4k3/7n/8/8/8/8/8/3QK3 w - - 0 1"), WHITE));
}

TEST(Endgame, SpecialTermTakesThePhaseOfTheOtherSide) {
  // Black king and queen against White's bare king, White to score nothing:
  // Black's special term is blended with White's phase (0), so in full.
  EvalBreakdown e = evaluate(testing_util::chess("3qk3/8/8/8/8/8/8/4K3 w - - 0 1"));
  EXPECT_EQ(e.endgame.mid, 0);
  EXPECT_EQ(e.endgame.blended, e.endgame.end);
  EXPECT_LT(e.endgame.end, 0);
  EXPECT_EQ(e.total.blended, e.material.blended + e.endgame.blended);
  for (const TermScore* t : {&e.pst, &e.mobility, &e.pawn_structure, &e.king_safety, &e.rooks, &e.bishops,
                             &e.outposts, &e.threats, &e.space})
    EXPECT_EQ(*t, TermScore{});
}

TEST(Endgame, KingPositionWingAdjustment) {
  // All pawns on files a-d; own pawn a2, enemy pawn a7 (not passed: no).
  // King on g1: table 49 + 14 + (108 - 27*6 + 16 - 4*6)/4 = 63 + (-62)/4.
  BoardView g1 = view("4k3/p7/8/8/8/8/P7/6K1 w - - 0 1");
  BoardView b1 = view("4k3/p7/8/8/8/8/P7/1K6 w - - 0 1");
  // With no pieces the value is scaled by 224 / 128.
  EXPECT_EQ(endgame::king_position_if_needed(g1, WHITE), (49 + 14 + (-62) / 4) * 224 / 128);
  EXPECT_EQ(endgame::king_position_if_needed(b1, WHITE), (49 - 14 + (108 - 27 + 16 - 24) / 4) * 224 / 128);
  // A queen and more on the other side switch it off.
  EXPECT_EQ(endgame::king_position_if_needed(view("rnbqk2r/p7/8/8/8/8/P7/6K1 w - - 0 1"), WHITE), 0);
}

// ---- pieces ----

TEST(Rooks, SeventhRankOpenFilesAndTrappedRook) {
  // Rooks a7 and c7, Black king g8: 64 + 2 * 28 and 94 + 12 + 2 * 13.
  EXPECT_EQ(pieces::rooks_one_side(view("6k1/R1R5/8/8/8/8/8/4K3 w - - 0 1"), WHITE), (MidEnd{120, 132}));
  // King e1, rook h1, pawns f2 g2 h2, a queen and minor pieces for phase
  // material above 12, no castling rights: the rook is trapped.
  const char* trapped = "4k3/pppppppp/8/8/8/8/PPPPPPPP/1NBQK2R w - - 0 1";
  EXPECT_EQ(pieces::rooks_one_side(view(trapped), WHITE), (MidEnd{-75, 0}));
  EXPECT_EQ(pieces::rooks_one_side(view("4k3/pppppppp/8/8/8/8/PPPPPPPP/1NBQK2R w K - 0 1"), WHITE),
            (MidEnd{0, 0}));
}

TEST(Bishops, PairTrappedAndPawnColour) {
  // A White bishop on b8 with a Black pawn on c7.
  EXPECT_EQ(pieces::bishops_one_side(view("1B2k3/2p5/8/8/8/8/8/4K3 w - - 0 1"), WHITE), (MidEnd{-188, -188}));
  // Black's mirrored pattern: bishop on b1, White pawn on c2.
  EXPECT_EQ(pieces::bishops_one_side(view("4k3/8/8/8/8/8/2P5/1b2K3 w - - 0 1"), BLACK), (MidEnd{-188, -188}));
  // The pair.
  EXPECT_EQ(pieces::bishops_one_side(view("4k3/8/8/8/8/8/8/2B1KB2 w - - 0 1"), WHITE), (MidEnd{42, 69}));
  // Six pawns on the light squares of a lone light-squared bishop: s = 6,
  // o = 0 gives 5 * -6 and 4 * -6. Black's lone bishop on a dark square
  // finds no White pawn on its colour; on a light square -2 * 6 / 6.
  EXPECT_EQ(pieces::bishops_one_side(view("4kb2/8/8/8/8/1P1P4/P1P1P1P1/4KB2 w - - 0 1"), WHITE),
            (MidEnd{-30, -24}));
  EXPECT_EQ(pieces::bishops_one_side(view("2b1k3/8/8/8/8/1P1P4/P1P1P1P1/4KB2 w - - 0 1"), WHITE),
            (MidEnd{-30, -26}));
  // Three on its colour and three off: no bad-bishop penalty.
  EXPECT_EQ(pieces::bishops_one_side(view("4k3/8/8/8/8/8/PPPPPP2/4KB2 w - - 0 1"), WHITE), (MidEnd{0, 0}));
}

TEST(Outposts, SupportedKnight) {
  EXPECT_EQ(pieces::outposts_one_side(view("4k3/8/8/4N3/3P4/8/8/4K3 w - - 0 1"), WHITE), (MidEnd{58, 40}));
  // An enemy pawn on an adjacent file ahead spoils it.
  EXPECT_EQ(pieces::outposts_one_side(view("4k3/5p2/8/4N3/3P4/8/8/4K3 w - - 0 1"), WHITE), (MidEnd{0, 0}));
  // Unsupported bishop.
  EXPECT_EQ(pieces::outposts_one_side(view("4k3/8/8/4B3/8/8/8/4K3 w - - 0 1"), WHITE), (MidEnd{11, 7}));
}

TEST(Mobility, QueenCountCapsAt23AndEarlyQueen) {
  // A queen on d4 attacks 27 squares, 25 of them empty: the 23 entry.
  EXPECT_EQ(pieces::mobility_one_side(view("7k/8/8/8/3Q4/8/8/K7 w - - 0 1"), WHITE), (MidEnd{96, -7}));
  // Knight b1: 3 safe squares (0); bishop f1: 7 (22); rook h1 sees the
  // h-file and g1: 8 (-18, 8); queen d4: 27 capped to 23 (96, -7), less the
  // early-queen penalty (27 + 0) x 2 minor pieces at home.
  EXPECT_EQ(pieces::mobility_one_side(view("4k3/8/8/8/3Q4/8/8/1N2KB1R w - - 0 1"), WHITE),
            (MidEnd{0 + 22 - 18 + 96 - 54, 0 + 22 + 8 - 7}));
  // Squares attacked by an enemy pawn are not safe: the b1 knight loses a3
  // and c3 to a Black pawn on b4.
  EXPECT_EQ(pieces::mobility_one_side(view("4k3/8/8/8/1p6/8/8/1N2K3 w - - 0 1"), WHITE), (MidEnd{-35, -35}));
}

// ---- threats ----

TEST(Threats, KnightOnPawnOnlyOnWeakSquare) {
  // White knight f3 attacks e5. A Black pawn on e5 defended by d6 stands
  // on a square Black's pawn guards: not weak, no threat. Undefended and
  // not attacked by a Black pawn: knight row (11, 30).
  MidEnd defended = threats::one_side(view("4k3/8/3p4/4p3/8/5N2/8/4K3 w - - 0 1"), WHITE);
  MidEnd loose = threats::one_side(view("4k3/8/8/4p3/8/5N2/8/4K3 w - - 0 1"), WHITE);
  EXPECT_EQ(defended, (MidEnd{0, 0}));
  EXPECT_EQ(loose, (MidEnd{11, 30}));
  // A rook attacked by the knight counts even when a pawn guards it.
  MidEnd rook = threats::one_side(view("4k3/8/3p4/4r3/8/5N2/8/4K3 w - - 0 1"), WHITE);
  EXPECT_EQ(rook, (MidEnd{115, 67}));
}

TEST(Threats, PawnPushThreatCountsEachPieceOnce) {
  // c4 and e4 can both step forward and would then attack the d6 knight.
  // The pushes' targets form one set, so the knight adds (25, 16) once.
  // d3 defends c4 and e4, so no safe-pawn or other threat arises.
  EXPECT_EQ(threats::one_side(view("7k/8/3n4/8/2P1P3/3P4/8/K7 w - - 0 1"), WHITE), (MidEnd{25, 16}));
}

TEST(Threats, SafePawnAttacksAPiece) {
  // A White pawn d4 (not attacked) attacks the e5 knight: (76, 56); the
  // knight is also on a weak square for nothing else.
  EXPECT_EQ(threats::one_side(view("7k/8/8/4n3/3P4/8/8/K7 w - - 0 1"), WHITE), (MidEnd{76, 56}));
}

// ---- blend and phase properties ----

TEST(Blend, TruncatesEachShareTowardZero) {
  EXPECT_EQ(blend(64, {-1, 0}), 0);
  EXPECT_EQ(blend(64, {-1, 10}), 5);
  EXPECT_EQ(blend(0, {-300, -255}), -255);
  EXPECT_EQ(blend(128, {-300, -255}), -300);
  EXPECT_EQ(blend(4, {-100, 0}), -3);  // -400 / 128
}

TEST(Evaluate, PhaseFollowsBlacksPiecesOnly) {
  // Black with only king and pawns: w = 0, every blended value is the
  // endgame value and the king cover contributes nothing.
  EvalBreakdown low = evaluate(testing_util::chess("4k3/pppp4/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ - 0 1"));
  for (const TermScore* t : {&low.material, &low.pst, &low.mobility, &low.pawn_structure, &low.rooks,
                             &low.bishops, &low.outposts, &low.threats, &low.endgame})
    EXPECT_EQ(t->blended, t->end);
  EXPECT_EQ(low.king_safety.blended, 0);
  // Black keeps all pieces, White only a king: w = 128.
  EvalBreakdown high = evaluate(testing_util::chess("rnbqkbnr/pppppppp/8/8/8/8/8/4K3 w kq - 0 1"));
  for (const TermScore* t : {&high.material, &high.pst, &high.mobility, &high.pawn_structure,
                             &high.king_safety, &high.rooks, &high.bishops, &high.outposts, &high.threats})
    EXPECT_EQ(t->blended, t->mid);
  EXPECT_EQ(high.endgame.blended, 0);
  for (const EvalBreakdown* e : {&low, &high}) {
    EXPECT_EQ(e->space, TermScore{});
    EXPECT_EQ(e->king_safety.end, 0);
    EXPECT_EQ(e->endgame.mid, 0);
  }
}

TEST(Material, ManyPiecesOfOneKindDoNotMatchAnotherSet) {
  // Thirty-two White knights against a rook are not "two bishops against a
  // rook": no table row, no correction.
  BoardView v = testing_util::view("4k3/8/8/8/8/8/8/4K2r w - - 0 1");
  for (int sq = 8; sq < 40; ++sq) v.put(sq, WHITE, KNIGHT);
  EXPECT_EQ(material::evaluate(v, WHITE), (MidEnd{32 * 504 - 760, 32 * 483 - 794}));
}

TEST(Threats, RowsByAttacker) {
  struct Case {
    const char* fen;
    int side;
    MidEnd want;
  };
  const Case cases[] = {
      // Rook on the d-file hits the queen on d7.
      {"3k4/3q4/8/8/8/8/8/K2R4 w - - 0 1", WHITE, {95, 121}},
      // Bishop hits a knight on a weak square.
      {"3k4/8/8/8/8/2n5/8/K3B3 w - - 0 1", WHITE, {48, 48}},
      // The king hits a knight beside it once the side's pieces are few.
      {"3k4/8/8/8/8/8/1n6/K7 w - - 0 1", WHITE, {0, 35}},
      // Black's pawn pushes, mirrored from White's case: c5 and e5 would both
      // hit the d3 knight, which counts once.
      {"k7/8/3p4/2p1p3/8/3N4/8/7K b - - 0 1", BLACK, {25, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(threats::one_side(testing_util::view(c.fen), c.side), c.want) << c.fen;
}

}  // namespace
}  // namespace eval
