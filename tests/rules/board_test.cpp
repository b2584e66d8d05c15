/*
 * Checks squares, bitboards, piece placement and attack sets against answers written out by hand,
 * and the bishop and rook lookups against a plain ray walk. Expected sets are spelled as square
 * names, which `squares` folds into one Bitboard, so order in the list does not matter. Each test
 * builds its own values and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <random>

#include "rules/attacks.h"
#include "rules/board.h"
#include "rules_test_util.h"

namespace rules {
namespace {

using testing::sq;

Bitboard squares(std::initializer_list<const char*> names) {
  Bitboard b;
  for (const char* n : names) b.add(sq(n));
  return b;
}

TEST(Square, CoordinatesAndText) {
  EXPECT_EQ(Square::try_from_coords(7, 7), Square(63));
  EXPECT_EQ(Square::try_from_coords(8, 0), std::nullopt);
  EXPECT_EQ(Square::try_from_coords(-1, 3), std::nullopt);
  EXPECT_EQ(Square::try_from_coords(0, 8), std::nullopt);
  // Indexes run along the ranks from a1: e4 is file 4 on rank index 3, so 3 * 8 + 4 = 28.
  EXPECT_EQ(Square::from_str("e4"), Square(28));
  EXPECT_EQ(Square::from_str("a1"), Square(0));
  EXPECT_EQ(Square::from_str("h8"), Square(63));
  // Parsing is strict: upper case, surrounding blanks, short text and ranks or files off the board
  // all give nullopt, as does a first letter that is not ASCII.
  for (const char* bad : {"E4", "e9", "i1", "e4 ", " e4", "e", "", "e0", "é4"})
    EXPECT_EQ(Square::from_str(bad), std::nullopt) << bad;
  EXPECT_EQ(Square(0).name(), "a1");
  EXPECT_EQ(Square(63).name(), "h8");
  EXPECT_EQ(Square(28).name(), "e4");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Square::from_str(Square(i).name()), Square(i));
}

TEST(Board, StartPlacementIteratesInSquareOrder) {
  const auto pieces = Board::startpos().into_iter();
  ASSERT_EQ(pieces.size(), 32u);
  EXPECT_EQ(pieces[0], std::pair(sq("a1"), Piece{Color::White, Role::Rook}));
  EXPECT_EQ(pieces[1], std::pair(sq("b1"), Piece{Color::White, Role::Knight}));
  EXPECT_EQ(pieces[4], std::pair(sq("e1"), Piece{Color::White, Role::King}));
  // White's sixteen men fill squares 0 to 15 and the middle ranks are empty, so entry 16 jumps to
  // a7, square 48.
  EXPECT_EQ(pieces[16], std::pair(sq("a7"), Piece{Color::Black, Role::Pawn}));
  EXPECT_EQ(pieces[31], std::pair(sq("h8"), Piece{Color::Black, Role::Rook}));
}

TEST(Board, PlacementReplacesAndKeepsSetsInStep) {
  Board b;
  b.set_piece_at(sq("d4"), Piece{Color::White, Role::Knight});
  // Replacing a piece must also clear the old one from its colour and role sets, or White and
  // Knight would still claim d4.
  b.set_piece_at(sq("d4"), Piece{Color::Black, Role::Queen});
  EXPECT_EQ(b.piece_at(sq("d4")), (Piece{Color::Black, Role::Queen}));
  EXPECT_EQ(b.by_color(Color::Black), squares({"d4"}));
  EXPECT_EQ(b.by_role(Role::Queen), squares({"d4"}));
  EXPECT_TRUE(b.by_color(Color::White).empty());
  EXPECT_TRUE(b.by_role(Role::Knight).empty());
  b.discard_piece_at(sq("d4"));
  // Discarding from an already empty square must change nothing.
  b.discard_piece_at(sq("d4"));
  EXPECT_EQ(b.piece_at(sq("d4")), std::nullopt);
  EXPECT_TRUE(b.occupied().empty());
  EXPECT_TRUE(b.by_role(Role::Queen).empty());
}

TEST(Attacks, TableOfCases) {
  const Bitboard none;
  // A full board shows that pawn attacks ignore occupancy, and the a-file shows that they do not
  // wrap round to the h-file.
  EXPECT_EQ(attacks(sq("a2"), Color::White, Role::Pawn, Bitboard(~uint64_t{0})), squares({"b3"}));
  EXPECT_EQ(attacks(sq("h7"), Color::Black, Role::Pawn, none), squares({"g6"}));
  EXPECT_EQ(attacks(sq("e8"), Color::White, Role::Pawn, none), none);
  EXPECT_EQ(attacks(sq("e1"), Color::Black, Role::Pawn, none), none);
  // The blocker's own square counts as attacked; a5 and beyond do not.
  EXPECT_EQ(attacks(sq("a1"), Color::White, Role::Rook, squares({"a4"})),
            squares({"b1", "c1", "d1", "e1", "f1", "g1", "h1", "a2", "a3", "a4"}));
  // From d4 on an empty board: 14 squares along rank and file plus 13 on the diagonals.
  EXPECT_EQ(attacks(sq("d4"), Color::Black, Role::Queen, none).count(), 27);
  EXPECT_EQ(attacks(sq("a1"), Color::White, Role::Knight, none), squares({"b3", "c2"}));
  EXPECT_EQ(attacks(sq("h8"), Color::Black, Role::King, none), squares({"g7", "h7", "g8"}));
  EXPECT_EQ(attacks(sq("c1"), Color::White, Role::Bishop, squares({"e3"})), squares({"b2", "a3", "d2", "e3"}));
}

// The magic tables must agree with plain ray walking on any occupancy.
TEST(Attacks, TablesMatchRayWalking) {
  // The fixed seed repeats the same boards on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 200; ++k) {
      // Combining two draws with AND leaves each bit set one time in four, about 16 occupied
      // squares, so rays of varied length occur.
      const Bitboard occ(rng() & rng());
      EXPECT_EQ(bishop_attacks(Square(i), occ), sliding_attacks(Square(i), kBishopDirections, occ));
      EXPECT_EQ(rook_attacks(Square(i), occ), sliding_attacks(Square(i), kRookDirections, occ));
    }
  }
}

TEST(Bitboard, WalksAscending) {
  // Named out of order, so the ascending walk must come from the iterator.
  const Bitboard b = squares({"h8", "a1", "e4"});
  std::vector<Square> seen(b.begin(), b.end());
  EXPECT_EQ(seen, (std::vector<Square>{sq("a1"), sq("e4"), sq("h8")}));
  EXPECT_EQ(b.first(), sq("a1"));
  EXPECT_EQ(b.last(), sq("h8"));
  EXPECT_EQ(b.count(), 3);
}

}  // namespace
}  // namespace rules
