/*
 * Position queries, written as JSON or built from a FEN, run against small databases of short
 * games, and the hits are compared as pairs of game id and ply. A ply counts from 0 at the
 * position after the first half-move, so a game's starting position has no ply of its own. Each
 * matching game gives one hit, at the lowest ply that matches. Some tests first change the stored
 * tables through a write transaction, then search the same database to see what the answer still
 * rests on.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fen_services.h"
#include "core/position_info.h"
#include "query_fixture.h"
#include "store/internal/position_search.h"
#include "store/keys.h"
#include "support/db_internals.h"

namespace store {
namespace {

using testing::GameSpec;

// Only reads the query; what it asks for is checked later. The bad squares in QueryErrors pass
// through here, and their errors come from the search.
core::Query query(const char* json) { return core::read_query(nlohmann::json::parse(json)).value(); }

core::Query exact(const std::string& fen) {
  // A list of pairs that each start with a string becomes a JSON object, and the library does any
  // escaping the FEN needs.
  nlohmann::json j = {{"kind", "exact_position"}, {"fen", fen}};
  return core::read_query(j).value();
}

// Keeps the order of the result, so comparing with a Hits list checks the sort order as well as
// the matches.
std::vector<std::pair<uint32_t, uint16_t>> hits(const core::QueryResult& r) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  for (const auto& h : r.hits) out.emplace_back(h.game_id, h.ply);
  return out;
}

using Hits = std::vector<std::pair<uint32_t, uint16_t>>;

// The test framework builds a new fixture for each test, so the rows one test rewrites or removes
// are back for the next.
class PositionSearchTest : public ::testing::Test {
 protected:
  // Counts half-moves from 1, while hits count from 0: fen_after(0, 1) is the position a hit
  // reports as ply 0. Passing 0 plies would wrap to the largest index.
  std::string fen_after(uint32_t id, size_t plies) {
    auto game = db.db->game(id).value();
    return core::game_line(game->second).at(plies - 1).second;
  }
  // Ratings: g0 2500, g1 2500, g2 2600, g3 0, g4 2100.
  testing::QueryDb db{{
      {.white_elo = 2500, .moves = "1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3 Nf6"},
      {.white_elo = 2500, .black_elo = 2500, .moves = "1. e4 e5 2. Nf3 Nc6"},
      {.white_elo = 2600, .moves = "1. Nf3 d5"},
      {.moves = "1. e4 e5 2. Qh5 Nc6 3. Bc4 Nf6 4. Qxf7#"},
      {.white_elo = 2100, .black_elo = 2100, .moves = "1. d4 Nf6 2. Nf3"},
  }};
};

TEST_F(PositionSearchTest, ExactPositionLowestPlyPerGame) {
  // Game 0 passes the position after 1.Nf3 at plies 0 and 4.
  auto r = query_sorted(*db.db, exact(fen_after(0, 1)), 0, 50, false).value();
  // The total counts games, not occurrences: the position stands three times, twice in game 0 and
  // once in game 2.
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(hits(r), (Hits{{0, 0}, {2, 0}}));
  // Transposition: 1.d4 Nf6 2.Nf3 and 1.Nf3 Nf6 2.d4 would meet; here
  // 1.Nf3 Nf6 is met only by game 0.
  r = query_sorted(*db.db, exact(fen_after(0, 2)), 0, 50, false).value();
  EXPECT_EQ(hits(r), (Hits{{0, 1}}));
  // The start position is only found where a game returns to it.
  r = query_sorted(*db.db, exact("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 4 3"), 0, 50, false).value();
  // Every game here begins from this position, but ply 0 already lies after the first move. Game 0
  // comes back to it with 2...Ng8, its fourth half-move, so ply 3.
  EXPECT_EQ(hits(r), (Hits{{0, 3}}));
  EXPECT_EQ(r.hits[0].meta.white_elo, 2500);
}

TEST_F(PositionSearchTest, ExactPositionNeedsTheSetupNotOnlyTheKey) {
  // File a position never played under the key of a never-played FEN.
  const std::string unplayed = "8/8/8/4k3/8/8/8/4K2R w K - 0 1";
  // The first part of the identity is the key under which kHash files a position's id.
  uint64_t zobrist = core::identity_from_fen(unplayed).value().first;
  uint64_t played = core::identity_from_fen(fen_after(1, 1)).value().first;
  {
    auto txn = db.store().begin_write().value();
    {
      auto hash = txn.open_table(tables::kHash).value();
      uint32_t id = hash.get(played).value()->value().value();
      // The unplayed position's key now leads to the id of the position after 1. e4, which games 1
      // and 3 reach.
      ASSERT_TRUE(hash.insert(zobrist, id));
    }
    ASSERT_TRUE(txn.commit());
  }
  // A search that went by the key alone would find those two games here.
  EXPECT_EQ(query_sorted(*db.db, exact(unplayed), 0, 50, false).value().total, 0u);
  EXPECT_EQ(query_sorted(*db.db, exact(fen_after(1, 1)), 0, 50, false).value().total, 2u);
}

TEST_F(PositionSearchTest, PatternMaterialAndCombinations) {
  struct Case {
    const char* name;
    const char* json;
    Hits expected;
  };
  // Expected hits stand in ascending game id, the order without ratings. Both parts of an "and"
  // must hold at the same ply: in game 2 the knight is on f3 from ply 0, but the d5 pawn only
  // arrives at ply 1. Queries with nothing to look for match no game, not every game.
  const Case cases[] = {
      {"knight on f3 and f6", R"({"kind":"pattern","pieces":[
          {"role":"knight","color":"white","square":"f3"},{"role":"knight","color":"black","square":"f6"}]})",
       {{0, 1}, {4, 2}}},
      {"queen on f7", R"({"kind":"pattern","pieces":[{"role":"queen","color":"white","square":"f7"}]})", {{3, 6}}},
      {"no pieces", R"({"kind":"pattern","pieces":[]})", {}},
      {"material: one pawn down for black", R"({"kind":"material","any_color":false,"counts":[
          {"role":"pawn","color":"white","count":8},{"role":"pawn","color":"black","count":7},
          {"role":"knight","color":"white","count":2},{"role":"knight","color":"black","count":2},
          {"role":"bishop","color":"white","count":2},{"role":"bishop","color":"black","count":2},
          {"role":"rook","color":"white","count":2},{"role":"rook","color":"black","count":2},
          {"role":"queen","color":"white","count":1},{"role":"queen","color":"black","count":1},
          {"role":"king","color":"white","count":1}]})",
       {{3, 6}}},
      {"material with no segments", R"({"kind":"material","any_color":true,"counts":[]})", {}},
      {"and", R"(["and",
          {"kind":"pattern","pieces":[{"role":"knight","color":"white","square":"f3"}]},
          {"kind":"pattern","pieces":[{"role":"pawn","color":"black","square":"d5"}]}])",
       {{2, 1}}},
      {"or", R"(["or",
          {"kind":"pattern","pieces":[{"role":"queen","color":"white","square":"h5"}]},
          {"kind":"pattern","pieces":[{"role":"pawn","color":"black","square":"d5"}]}])",
       {{2, 1}, {3, 2}}},
      {"empty and", R"(["and"])", {}},
      {"empty or", R"(["or"])", {}},
  };
  for (const auto& c : cases) {
    auto r = query_sorted(*db.db, query(c.json), 0, 50, false);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(hits(*r), c.expected) << c.name;
    // The page of 50 is larger than any expected list, so total and hits must agree.
    EXPECT_EQ(r->total, c.expected.size()) << c.name;
  }
}

TEST(PositionSearchMaterial, AnyColorAlsoFindsTheMirroredBalance) {
  // After 4.Qxf7 Kxf7 White has lost the queen; mirrored, Black has.
  testing::QueryDb db({{.moves = "1. e4 e5 2. Qh5 Nc6 3. Qxf7+ Kxf7"},
                       {.moves = "1. e4 e5 2. Nf3 Qh4 3. Nxh4"}});
  // A role left out of the counts means none of that piece, except for the kings, which are not
  // listed and still match. At ply 4 of game 0 the pawns are already 8 v 7, but the white queen
  // stands on f7; only 5...Kxf7 gives the balance asked for.
  const std::string white_short = R"({"kind":"material","any_color":ANY,"counts":[
      {"role":"pawn","color":"white","count":8},{"role":"pawn","color":"black","count":7},
      {"role":"knight","color":"white","count":2},{"role":"knight","color":"black","count":2},
      {"role":"bishop","color":"white","count":2},{"role":"bishop","color":"black","count":2},
      {"role":"rook","color":"white","count":2},{"role":"rook","color":"black","count":2},
      {"role":"queen","color":"black","count":1}]})";
  auto run = [&](bool any) {
    std::string json = white_short;
    // ANY has to go before parsing, as a bare word is not valid JSON.
    json.replace(json.find("ANY"), 3, any ? "true" : "false");
    return hits(query_sorted(*db.db, query(json.c_str()), 0, 50, false).value());
  };
  EXPECT_EQ(run(false), (Hits{{0, 5}}));
  // Game 1: Black is a queen down with all pawns: 8 v 8 pawns, so the
  // mirror of "8 v 7 pawns, white queen missing" is not it.
  EXPECT_EQ(run(true), (Hits{{0, 5}}));
  const char* even = R"({"kind":"material","any_color":true,"counts":[
      {"role":"pawn","color":"white","count":8},{"role":"pawn","color":"black","count":8},
      {"role":"knight","color":"white","count":2},{"role":"knight","color":"black","count":2},
      {"role":"bishop","color":"white","count":2},{"role":"bishop","color":"black","count":2},
      {"role":"rook","color":"white","count":2},{"role":"rook","color":"black","count":2},
      {"role":"queen","color":"black","count":1},{"role":"queen","color":"white","count":1}]})";
  // This balance is its own mirror, yet each game appears once. The first move takes nothing, so
  // ply 0 matches.
  EXPECT_EQ(hits(query_sorted(*db.db, query(even), 0, 50, false).value()), (Hits{{0, 0}, {1, 0}}));
  // As written, White is the side without a queen. Game 0 loses hers only after she has taken a
  // pawn, so it never has this balance at 8 v 8, and the one hit comes from the mirror.
  const char* queen_down_black = R"({"kind":"material","any_color":true,"counts":[
      {"role":"pawn","color":"white","count":8},{"role":"pawn","color":"black","count":8},
      {"role":"knight","color":"white","count":2},{"role":"knight","color":"black","count":2},
      {"role":"bishop","color":"white","count":2},{"role":"bishop","color":"black","count":2},
      {"role":"rook","color":"white","count":2},{"role":"rook","color":"black","count":2},
      {"role":"queen","color":"black","count":1}]})";
  // White queen missing or, mirrored, black queen missing (game 1 at ply 4).
  EXPECT_EQ(hits(query_sorted(*db.db, query(queen_down_black), 0, 50, false).value()), (Hits{{1, 4}}));
}

TEST_F(PositionSearchTest, RatingOrderPagingAndFilters) {
  auto knight_f3 = query(R"({"kind":"pattern","pieces":[{"role":"knight","color":"white","square":"f3"}]})");
  // Games 0, 1, 2, 4 have a white knight on f3.
  auto r = query_sorted(*db.db, knight_f3, 0, 50, true).value();
  EXPECT_EQ(r.total, 4u);
  // 2600, then the two 2500s higher id first, then 2100.
  EXPECT_EQ(hits(r), (Hits{{2, 0}, {1, 2}, {0, 0}, {4, 2}}));
  // Skip one, take two: from 2, 1, 0, 4 by rating that leaves 1 and 0; from 0, 1, 2, 4 by id it
  // leaves 1 and 2.
  EXPECT_EQ(hits(query_sorted(*db.db, knight_f3, 1, 2, true).value()), (Hits{{1, 2}, {0, 0}}));
  EXPECT_EQ(hits(query_sorted(*db.db, knight_f3, 1, 2, false).value()), (Hits{{1, 2}, {2, 0}}));
  // An offset equal to the total and a limit of 0 both give an empty page, but the total still
  // counts every match.
  for (bool by_rating : {false, true}) {
    auto past = query_sorted(*db.db, knight_f3, 4, 10, by_rating).value();
    EXPECT_EQ(past.total, 4u);
    EXPECT_TRUE(past.hits.empty());
    auto none = query_sorted(*db.db, knight_f3, 0, 0, by_rating).value();
    EXPECT_EQ(none.total, 4u);
    EXPECT_TRUE(none.hits.empty());
  }
  // Game 3 is in the set but never has a knight on f3, so only 0 and 4 remain.
  GameIdSet some{0, 4, 3};
  r = query_filtered_sorted(*db.db, knight_f3, &some, 0, 50, false).value();
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(hits(r), (Hits{{0, 0}, {4, 2}}));
  // An empty set lets no game through; it is not taken as having no filter.
  GameIdSet empty;
  EXPECT_EQ(query_filtered_sorted(*db.db, knight_f3, &empty, 0, 50, false).value().total, 0u);
}

TEST_F(PositionSearchTest, MissingRowsStillCount) {
  auto knight_f3 = query(R"({"kind":"pattern","pieces":[{"role":"knight","color":"white","square":"f3"}]})");
  {
    auto txn = db.store().begin_write().value();
    {
      auto ratings = txn.open_table(tables::kIdxRating).value();
      ASSERT_TRUE(ratings.remove(rating_key(2600, 2)));
    }
    ASSERT_TRUE(txn.commit());
  }
  db.drop_record(4);
  auto r = query_sorted(*db.db, knight_f3, 0, 50, true).value();
  // Game 2 has lost its rating row and drops out of the rated list, but the total still counts it.
  // Game 4 has lost its record, keeps its place by rating and comes with a default header.
  EXPECT_EQ(r.total, 4u);
  EXPECT_EQ(hits(r), (Hits{{1, 2}, {0, 0}, {4, 2}}));
  EXPECT_EQ(r.hits[2].meta, core::GameMeta{});
}

TEST_F(PositionSearchTest, QueryErrors) {
  auto bad_square = query_sorted(*db.db, query(R"({"kind":"pattern","pieces":[{"role":"knight","color":"white","square":"i9"}]})"),
                                 0, 50, false);
  ASSERT_FALSE(bad_square);
  EXPECT_EQ(bad_square.error().to_string(), "query error: bad square: i9");
  // Square names are lower case only.
  auto upper = query_sorted(*db.db, query(R"({"kind":"pattern","pieces":[{"role":"knight","color":"white","square":"F3"}]})"),
                            0, 50, false);
  EXPECT_FALSE(upper);
  // An error in a later sub-query counts even when the answer is settled.
  auto late = query_sorted(*db.db, query(R"(["and",{"kind":"pattern","pieces":[]},
      {"kind":"pattern","pieces":[{"role":"knight","color":"white","square":"z1"}]}])"), 0, 50, false);
  EXPECT_FALSE(late);
  auto fen = query_sorted(*db.db, exact("nonsense"), 0, 50, false);
  ASSERT_FALSE(fen);
  EXPECT_EQ(fen.error().kind(), Error::Kind::Query);
  EXPECT_TRUE(fen.error().to_string().starts_with("query error: invalid FEN")) << fen.error().to_string();
}

}  // namespace
}  // namespace store
