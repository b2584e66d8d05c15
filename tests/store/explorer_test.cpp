/*
 * Checks the opening explorer's move statistics on a handful of short games whose results, ratings
 * and names are chosen to tell the counting rules apart. Each query gives one row per move played
 * from a position, the most frequent first, and rows() reduces these to values that compare and
 * print whole. The same fixture serves the plain query, the one limited to a set of games and the
 * one for a player on one side. Later tests remove a record, or write one by hand, to reach states
 * the fixture's import does not give.
 */
#include <gtest/gtest.h>

#include "core/fen_services.h"
#include "core/position_info.h"
#include "query_fixture.h"
#include "store/internal/explorer.h"
#include "store/records.h"
#include "support/db_internals.h"

namespace store {
namespace {

using testing::GameSpec;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The FEN after the given plies of a game's main line.
std::string fen_after(const testing::QueryDb& db, uint32_t id, size_t plies) {
  // `plies` counts from 1: entry 0 of the line is already the position after the first move, so
  // fen_after(db, 0, 1) is the position after 1. e4.
  auto game = db.db->game(id).value();
  return core::game_line(game->second).at(plies - 1).second;
}

// The figures of a MoveStat without its uci and fen, which the tests check separately where they
// matter.
struct Row {
  std::string san;
  uint32_t count, white, draw, black;
  uint16_t avg, avg_white, avg_black;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.san << " " << r.count << " " << r.white << "/" << r.draw << "/" << r.black << " " << r.avg << " "
            << r.avg_white << " " << r.avg_black;
}
std::vector<Row> rows(const std::vector<MoveStat>& stats) {
  std::vector<Row> out;
  for (const auto& s : stats) {
    out.push_back({s.san, s.count, s.white, s.draw, s.black, s.avg_rating, s.avg_white_rating, s.avg_black_rating});
  }
  return out;
}

class ExplorerTest : public ::testing::Test {
 protected:
  // Ids 0 to 4 in this order. Game 0 alone has both ratings and game 1 has White's only; games 3
  // and 4 have no decided result, one as "*" and one left blank.
  testing::QueryDb db{{
      {.white = "Carlsen", .black = "Anand", .result = "1-0", .white_elo = 2000, .black_elo = 2101,
       .moves = "1. e4 e5 2. Nf3"},
      {.white = "carlsen", .black = "Kasparov", .result = "1/2-1/2", .white_elo = 2000, .moves = "1. e4 c5"},
      {.white = "Anand", .black = "CARLSEN", .result = "0-1", .moves = "1. e4 e5"},
      {.white = " Carlsen", .black = "X", .result = "*", .moves = "1. d4 d5"},
      {.white = "Y", .black = "Z", .result = "", .moves = "1. d4"},
  }};
};

TEST_F(ExplorerTest, StartPositionCountsEveryGamesFirstMove) {
  auto stats = explore(*db.db, kStart).value();
  // For e4, games 0, 1 and 2 give one win, one draw and one loss. The average takes in only game
  // 0, which has both ratings: (2000 + 2101) / 2, rounded down to 2050. White's average also uses
  // game 1, and a missing rating is left out instead of counting as 0. The two d4 games count
  // without adding to any result.
  EXPECT_EQ(rows(stats), (std::vector<Row>{{"e4", 3, 1, 1, 1, 2050, 2000, 2101}, {"d4", 2, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(stats[0].uci, "e2e4");
  EXPECT_EQ(stats[0].fen, fen_after(db, 0, 1));
  // Castling, en-passant and clocks are not looked at.
  EXPECT_EQ(rows(explore(*db.db, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR  w - -").value()), rows(stats));
}

TEST_F(ExplorerTest, PositionFromTheIndex) {
  auto after_e4 = explore(*db.db, fen_after(db, 0, 1)).value();
  // Game 2 ends after 1...e5 and still counts; game 0's result and ratings.
  EXPECT_EQ(rows(after_e4), (std::vector<Row>{{"e5", 2, 1, 0, 1, 2050, 2000, 2101}, {"c5", 1, 0, 1, 0, 0, 2000, 0}}));
  // Game 4 reached this position too but ended there, so it has no next move to count and game 3
  // gives the single row.
  auto after_d4 = explore(*db.db, fen_after(db, 3, 1)).value();
  EXPECT_EQ(rows(after_d4), (std::vector<Row>{{"d5", 1, 0, 0, 0, 0, 0, 0}}));
}

TEST_F(ExplorerTest, EqualCountsKeepGenerationOrder) {
  testing::QueryDb two({{.moves = "1. e4"}, {.moves = "1. a3"}, {.moves = "1. Nf3"}, {.moves = "1. h4"}});
  auto stats = explore(*two.db, kStart).value();
  // The expected order is taken from the move generator and not written out, so the test states
  // the tie rule and not one particular order.
  auto legal = core::legal_moves_from_fen(kStart).value();
  std::vector<std::string> expected;
  for (const auto& m : legal) {
    if (m.san == "e4" || m.san == "a3" || m.san == "Nf3" || m.san == "h4") expected.push_back(m.san);
  }
  std::vector<std::string> got;
  for (const auto& s : stats) got.push_back(s.san);
  EXPECT_EQ(got, expected);
}

// A position without continuations is a success with no rows, whether games only ended there, no
// move is legal or no game came by.
TEST_F(ExplorerTest, EndsOfGamesAndPositionsWithoutMovesGiveNoRows) {
  EXPECT_TRUE(explore(*db.db, fen_after(db, 0, 3)).value().empty());  // only ever a final position
  // Fool's mate: no legal moves.
  EXPECT_TRUE(explore(*db.db, "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3").value().empty());
  // Never reached.
  EXPECT_TRUE(explore(*db.db, "8/8/8/4k3/8/8/8/4K3 w - - 0 1").value().empty());
}

TEST_F(ExplorerTest, FilteredByAGameSet) {
  GameIdSet some{0, 3};
  // Game 3 gives d4 and game 0 gives e4. With the counts now equal, d4 comes first by generation
  // order, although e4 leads in the unfiltered answer.
  EXPECT_EQ(rows(explore_filtered(*db.db, kStart, &some).value()),
            (std::vector<Row>{{"d4", 1, 0, 0, 0, 0, 0, 0}, {"e4", 1, 1, 0, 0, 2050, 2000, 2101}}));
  // An empty set lets no game through; it does not mean that there is no filter.
  GameIdSet none;
  EXPECT_TRUE(explore_filtered(*db.db, kStart, &none).value().empty());
  EXPECT_TRUE(explore_filtered(*db.db, fen_after(db, 0, 1), &none).value().empty());
  GameIdSet one{1};
  EXPECT_EQ(rows(explore_filtered(*db.db, fen_after(db, 0, 1), &one).value()),
            (std::vector<Row>{{"c5", 1, 0, 1, 0, 0, 2000, 0}}));
}

TEST_F(ExplorerTest, AsOnePlayerOnOneSide) {
  // "carlsen" matches "Carlsen" and "carlsen" as White, not " Carlsen".
  EXPECT_EQ(rows(explore_as(*db.db, kStart, "carlsen", true).value()),
            (std::vector<Row>{{"e4", 2, 1, 1, 0, 2050, 2000, 2101}}));
  // As Black the name matches "CARLSEN" in game 2, so both sides of the comparison are folded. The
  // result stays as seen from the board: his win is counted under black.
  EXPECT_EQ(rows(explore_as(*db.db, kStart, "Carlsen", false).value()),
            (std::vector<Row>{{"e4", 1, 0, 0, 1, 0, 0, 0}}));
  EXPECT_EQ(rows(explore_as(*db.db, kStart, " carlsen", true).value()), (std::vector<Row>{{"d4", 1, 0, 0, 0, 0, 0, 0}}));
  // Only ASCII letters fold.
  testing::QueryDb accents({{.white = "Écoles"}});
  // The capital É and the small é stay different, so this finds nothing, while "ÉCOLES" matches
  // because just its ASCII letters need folding.
  EXPECT_TRUE(explore_as(*accents.db, kStart, "écoles", true).value().empty());
  EXPECT_EQ(explore_as(*accents.db, kStart, "ÉCOLES", true).value().size(), 1u);
}

TEST_F(ExplorerTest, GamesWithoutARecordAreSkipped) {
  // Takes away the one game with both ratings. The average for e4 falls from 2050 to 0 and White's
  // win goes, while White's average stays 2000 through game 1.
  db.drop_record(0);
  // Equal counts now: generation order puts d4 before e4, c5 before e5.
  EXPECT_EQ(rows(explore(*db.db, kStart).value()),
            (std::vector<Row>{{"d4", 2, 0, 0, 0, 0, 0, 0}, {"e4", 2, 0, 1, 1, 0, 2000, 0}}));
  auto after_e4 = rows(explore(*db.db, fen_after(db, 1, 1)).value());
  EXPECT_EQ(after_e4, (std::vector<Row>{{"c5", 1, 0, 1, 0, 0, 2000, 0}, {"e5", 1, 0, 0, 1, 0, 0, 0}}));
}

TEST_F(ExplorerTest, BadFenIsAQueryError) {
  auto r = explore(*db.db, "not a fen");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Query);
  EXPECT_TRUE(r.error().to_string().starts_with("query error: ")) << r.error().to_string();
}

// Asks for the start position and the one after 1. e4, so that both a query for first moves and
// one for a later position meet empty tables.
TEST(ExplorerEmpty, NothingStoredGivesNoRows) {
  testing::QueryDb db;
  EXPECT_TRUE(explore(*db.db, kStart).value().empty());
  EXPECT_TRUE(explore(*db.db, "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1").value().empty());
}

// An occurrence stored at index 65535 names the move at index 65536 of its
// game; a 16-bit sum would wrap to the game's first move.
TEST(ExplorerIndex, MoveIndexDoesNotWrapAtSixteenBits) {
  // This import stores the position after 1. e4, to which the occurrence below is attached. The
  // game itself ends there and adds no row to the answer.
  testing::QueryDb db({{.moves = "1. e4"}});
  std::string fen = core::game_line(db.db->game(0).value()->second).at(0).second;
  uint64_t zobrist = core::identity_from_fen(fen).value().first;
  // Each entry picks a move by its place in the list of legal moves. The three values tell the
  // outcomes apart: 2 at index 65536 is the right one, 1 would mean the index wrapped to 0, and 0
  // would mean some entry in between was read.
  std::vector<uint8_t> moves(65537, 0);
  moves[0] = 1;
  moves[65536] = 2;
  {
    auto txn = db.store().begin_write().value();
    {
      auto hash = txn.open_table(tables::kHash).value();
      uint32_t position = hash.get(zobrist).value()->value().value();
      auto games = txn.open_table(tables::kGames).value();
      auto record = encode_game_record(core::GameMeta{}, moves);
      ASSERT_TRUE(games.insert(7, zelk::ByteView(record)));
      auto occ = txn.open_multimap_table(tables::kOcc).value();
      // The game id sits above the low 16 bits, which hold the index: game 7 at 65535, the largest
      // that fits. Adding 1 for the next move must happen in a wider type.
      ASSERT_TRUE(occ.insert(position, (uint64_t{7} << 16) | 0xFFFF));
    }
    ASSERT_TRUE(txn.commit());
  }
  auto stats = explore(*db.db, fen).value();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].uci, core::legal_moves_from_fen(fen).value()[2].uci);
}

}  // namespace
}  // namespace store
