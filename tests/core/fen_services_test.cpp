/*
 * Checks functions that take a position as FEN text, or a game as move numbers from the starting
 * position, and return moves, lines and new positions as text. The tests share only a few constant
 * positions, so they can run in any order. Expected FENs are compared whole, so castling rights
 * and both move counters are checked too. Unusable input gives an error text from the move list
 * and an empty or false result elsewhere, except that apply_pv_fen hands its input back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fen_services.h"
#include "rules/fen.h"

namespace core {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// The rook on a1 gives mate along the first rank, where White's own pawns shut the king in.
constexpr const char* kMateWhiteToMove = "6rk/8/8/8/8/8/5PPP/r5K1 w - - 0 1";
constexpr const char* kStalemate = "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1";

TEST(LegalMovesFromFen, ListsEveryMoveInOrder) {
  const auto start = legal_moves_from_fen(kStart);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(start->size(), 20u);
  EXPECT_EQ((*start)[0], (MoveEntry{"a2a3", "a3", "rnbqkbnr/pppppppp/8/8/8/P7/1PPPPPPP/RNBQKBNR b KQkq - 0 1"}));
  EXPECT_EQ((*start)[18].uci, "g1f3");
  EXPECT_EQ((*start)[18].san, "Nf3");

  const auto castle = legal_moves_from_fen("4k3/8/8/8/8/8/8/4K2R w K - 0 1");
  ASSERT_TRUE(castle.has_value());
  // Castling is written as the king's own move, e1g1, and clears the castling right.
  EXPECT_EQ(castle->back(), (MoveEntry{"e1g1", "O-O", "4k3/8/8/8/8/8/8/5RK1 b - - 1 1"}));

  // Mate and stalemate give an empty list, not an error. Of the refused texts, x fails as a board,
  // while the empty board has its eight ranks and fails only as a position.
  EXPECT_TRUE(legal_moves_from_fen(kMateWhiteToMove)->empty());
  EXPECT_TRUE(legal_moves_from_fen(kStalemate)->empty());
  EXPECT_EQ(legal_moves_from_fen("x").error(), "invalid FEN/EPD: Invalid(\"expected 8 ranks, got 1\")");
  EXPECT_EQ(legal_moves_from_fen("8/8/8/8/8/8/8/8").error(), "invalid FEN/EPD: Position(PositionError)");
}

TEST(GameLine, StopsAtABadIndex) {
  const auto line = game_line(Bytes{9, 9, 17});
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line[2], (std::pair<std::string, std::string>{
                         "Nf3", "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2"}));
  // 60 is beyond the moves available, so the line ends there and the 1 after it is not played.
  EXPECT_EQ(game_line(Bytes{9, 9, 60, 1}).size(), 2u);
  EXPECT_TRUE(game_line({}).empty());
}

TEST(FensAfterPlies, FillsRequestedPliesOnly) {
  const Bytes game{9, 9, 17, 1};
  const std::vector<uint64_t> plies{0, 2, 2, 99};
  const auto fens = fens_after_plies(game, plies);
  const std::string after2 = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";
  // One answer per requested ply, in request order, with repeats filled twice. Ply 0 stays empty
  // because no move leads to it, and 99 lies past the four moves.
  EXPECT_EQ(fens, (std::vector<std::optional<std::string>>{std::nullopt, after2, after2, std::nullopt}));
  EXPECT_TRUE(fens_after_plies(game, {}).empty());
  const std::vector<uint64_t> one{1};
  EXPECT_EQ(fens_after_plies({}, one), (std::vector<std::optional<std::string>>{std::nullopt}));
  const std::vector<uint64_t> past_bad{1, 3};
  // The bad 99 ends the game at ply 2, so ply 3 stays empty although its own index is 0.
  EXPECT_EQ(fens_after_plies(Bytes{9, 99, 0}, past_bad)[1], std::nullopt);
}

TEST(PlayTwoFromFen, BothIndexesChecked) {
  const auto two = play_two_from_fen(kStart, 9, 9);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->first, "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  EXPECT_EQ(two->second, "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2");
  // Each side has 20 moves here, numbered 0 to 19, so 20 is the first index outside. A bad second
  // index also discards the first position.
  EXPECT_EQ(play_two_from_fen(kStart, 20, 0), std::nullopt);
  EXPECT_EQ(play_two_from_fen(kStart, 9, 20), std::nullopt);
  EXPECT_EQ(play_two_from_fen("bad", 0, 0), std::nullopt);
}

TEST(ApplyUci, PlaysWithQueenDefault) {
  const auto promo = apply_uci("4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8");
  ASSERT_TRUE(promo.has_value());
  EXPECT_EQ(promo->first, "a8=Q+");
  EXPECT_EQ(promo->second, "Q3k3/8/8/8/8/8/8/4K3 b - - 0 1");
  EXPECT_EQ(apply_uci(kStart, "e2e5"), std::nullopt);
  EXPECT_EQ(apply_uci(kStart, "e2e4")->first, "e4");
  EXPECT_EQ(apply_uci("nonsense", "e2e4"), std::nullopt);
}

TEST(GameStatus, ResultTexts) {
  EXPECT_EQ(game_status(kMateWhiteToMove), (std::pair<bool, std::optional<std::string>>{true, "0-1"}));
  EXPECT_EQ(game_status("7k/6Q1/5K2/8/8/8/8/8 b - - 0 1"), (std::pair<bool, std::optional<std::string>>{true, "1-0"}));
  EXPECT_EQ(game_status(kStalemate), (std::pair<bool, std::optional<std::string>>{true, "1/2-1/2"}));
  // Bare kings do not count as finished, and unreadable text below gives the same answer as a game
  // still in progress.
  EXPECT_EQ(game_status("4k3/8/8/8/8/8/8/4K3 w - - 0 1"), (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
  EXPECT_EQ(game_status("garbage"), (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
}

TEST(ApplyPvFen, RecapturesCheapestFirst) {
  // The knight takes on d5; the c6 pawn takes back before the queen, then
  // the e4 pawn, then the queens.
  const char* fen = "3qk3/8/2p5/3p4/4P3/2N5/8/3QK3 w - - 0 1";
  const Strings pv{"c3d5"};
  // After Nxd5 come cxd5, exd5, Qxd5 and Qxd5, which leaves Black to move at move 3.
  EXPECT_EQ(apply_pv_fen(fen, pv), "4k3/8/8/3Q4/8/8/8/4K3 b - - 0 3");
  const Strings quiet{"e1e2"};
  EXPECT_EQ(apply_pv_fen(fen, quiet), "3qk3/8/2p5/3p4/4P3/2N5/4K3/3Q4 b - - 1 1");
  const Strings broken{"e1e2", "zz", "d8d7"};
  // Play stops at zz, so d8d7 is dropped; the last move played is no capture and no exchange
  // follows.
  EXPECT_EQ(apply_pv_fen(fen, broken), "3qk3/8/2p5/3p4/4P3/2N5/4K3/3Q4 b - - 1 1");
  EXPECT_EQ(apply_pv_fen("  not a fen ", pv), "  not a fen ");
  const Strings none;
  // Even without moves a readable FEN is written out anew, with its missing fields filled in.
  EXPECT_EQ(apply_pv_fen("4k3/8/8/8/8/8/8/4K3  w", none), "4k3/8/8/8/8/8/8/4K3 w - - 0 1");
}

TEST(ApplyPvFen, AtMostSixRecaptures) {
  // After six recaptures the Black king could take the last rook on d6; the
  // exchange stops before that.
  const char* battery = "1q1r4/3rk3/3r4/8/3R4/3R4/3Q4/3RK3 w - - 0 1";
  const Strings take{"d4d6"};
  // The six are Rxd6 three times, Qxd6, Qxd6 and Rxd6.
  EXPECT_EQ(apply_pv_fen(battery, take), "8/4k3/3R4/8/8/8/8/4K3 b - - 0 4");
}

TEST(UciPvToSan, StopsAtFirstBadText) {
  const Strings pv{"e2e4", "zz", "e7e5"};
  EXPECT_EQ(uci_pv_to_san(kStart, pv), (Strings{"e4"}));
  const Strings good{"e2e4", "e7e5", "g1f3"};
  EXPECT_EQ(uci_pv_to_san(kStart, good), (Strings{"e4", "e5", "Nf3"}));
  EXPECT_TRUE(uci_pv_to_san("bad", good).empty());
}

TEST(PvHasRepetition, AnyReturnCounts) {
  const Strings shuffle{"g1f3", "g8f6", "f3g1", "f6g8"};
  // The knights return to the starting position after four plies. One return is enough, and the
  // move counters, which differ by then, are not compared.
  EXPECT_TRUE(pv_has_repetition(kStart, shuffle));
  const Strings straight{"e2e4", "e7e5", "g1f3"};
  EXPECT_FALSE(pv_has_repetition(kStart, straight));
  EXPECT_FALSE(pv_has_repetition("bad", shuffle));
}

}  // namespace
}  // namespace core
