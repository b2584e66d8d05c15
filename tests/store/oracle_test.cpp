// The explorer and the position search checked against a brute-force
// replay: a few thousand generated games are imported, and for sampled
// positions and queries every game is walked ply by ply in memory to
// compute what the answers must be.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/packed.h"
#include "core/position_info.h"
#include "query_fixture.h"
#include "rules/fen.h"
#include "rules/san.h"
#include "rules/uci.h"
#include "store/internal/explorer.h"
#include "store/internal/position_search.h"
#include "store/keys.h"

namespace store {
namespace {

// One generated game as the oracle keeps it.
struct OracleGame {
  // The four vectors run in parallel: uci[p] leads to setups[p], features[p] and fens[p], and the
  // move played from that position is uci[p + 1]. The start position is not stored, so index 0 is
  // the position after White's first move.
  std::vector<std::string> uci;              // the moves
  std::vector<std::vector<uint8_t>> setups;  // after each move
  std::vector<std::vector<uint16_t>> features;
  std::vector<std::string> fens;
  std::string result;
  uint16_t white_elo = 0;
  uint16_t black_elo = 0;
};

// Per side the counts of pawn..queen, from a position's piece features.
std::pair<std::array<uint16_t, 5>, std::array<uint16_t, 5>> counts_of(const std::vector<uint16_t>& features) {
  std::array<uint16_t, 5> white{}, black{};
  for (uint16_t f : features) {
    // A feature is role * 128 + colour * 64 + square. For example 635 = 4 * 128 + 64 + 59 is role
    // 4 (queen), colour 1 (black), square 59 (d8). Kings have role 5 and are not counted.
    int role = f / 128, color = (f / 64) % 2;
    if (role < 5) ++(color == 0 ? white : black)[role];
  }
  return {white, black};
}

// Generating and importing the games is done once for the suite, in static members, because gtest
// builds a new fixture object for each test. The tests only read this shared data and seed their
// own generators, so they do not depend on the order in which they run.
class OracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixed seed gives the same games on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(20261214);
    static const char* results[] = {"1-0", "0-1", "1/2-1/2", "*"};
    std::string pgn;
    for (int g = 0; g < 2500; ++g) {
      OracleGame game;
      game.result = results[rng() % 4];
      // About a third of the ratings are 0, which means unrated; the tag is then left out of the
      // PGN below. This exercises the averages and the rating order with one or both ratings
      // absent.
      game.white_elo = rng() % 3 == 0 ? 0 : 1800 + rng() % 900;
      game.black_elo = rng() % 3 == 0 ? 0 : 1800 + rng() % 900;
      std::string moves;
      rules::Chess pos;
      int plies = 4 + rng() % 45;
      for (int ply = 0; ply < plies; ++ply) {
        rules::MoveList legal = pos.legal_moves();
        // A mate or stalemate ends the game early. The result was drawn beforehand and need not
        // fit the final board, since only the counting of results is tested.
        if (legal.empty()) break;
        // Mostly one of the first few moves, so games share openings and
        // transpose; sometimes anything.
        size_t pick = rng() % 10 < 7 ? rng() % std::min<size_t>(3, legal.size()) : rng() % legal.size();
        rules::Move m = legal[pick];
        if (ply % 2 == 0) moves += fmt::format("{}. ", ply / 2 + 1);
        // SAN depends on the position before the move, so it is written before pos is replaced;
        // the setup, features and FEN are taken after.
        moves += rules::move_to_san(pos, m) + " ";
        game.uci.push_back(rules::UciMove::from_move(m).to_string());
        pos = pos.apply_raw(m);
        auto info = core::PositionInfo::from_position(pos);
        game.setups.push_back(info.setup);
        game.features.push_back(info.features);
        game.fens.push_back(rules::write_fen(pos));
      }
      pgn += fmt::format("[White \"W{}\"]\n[Black \"B{}\"]\n[Result \"{}\"]\n", g % 17, g % 13, game.result);
      if (game.white_elo) pgn += fmt::format("[WhiteElo \"{}\"]\n", game.white_elo);
      if (game.black_elo) pgn += fmt::format("[BlackElo \"{}\"]\n", game.black_elo);
      pgn += "\n" + moves + game.result + "\n\n";
      // Games are kept in PGN order because the index in games_ serves as the game id in every
      // comparison.
      games_->push_back(std::move(game));
    }
    db_ = new testing::QueryDb();
    // A game skipped by the import would shift all later ids against the oracle, so the counts
    // must agree before any test runs.
    ASSERT_EQ(testing::import_text(*db_->db, pgn, 700).games, games_->size());
    // Steps of one to three ids keep about half of the games, with gaps between them.
    for (uint32_t g = 0; g < games_->size(); g += 1 + rng() % 3) filter_.insert(g);
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // A position some game reached, early plies more often.
  std::pair<size_t, size_t> sample(std::mt19937_64& rng) {
    for (;;) {
      size_t g = rng() % games_->size();
      if ((*games_)[g].setups.empty()) continue;
      // Half of the draws stay within the first six positions, which many games share. The other
      // half may take any position, as 60 is above the longest game of 4 + 44 = 48 plies.
      size_t limit = std::min<size_t>((*games_)[g].setups.size(), rng() % 2 ? 6 : 60);
      return {g, rng() % limit};
    }
  }

  // Every game's lowest ply where `matches(game, ply)` holds.
  template <class Pred>
  std::vector<std::pair<uint32_t, uint16_t>> brute_force(Pred&& matches) {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (size_t g = 0; g < games_->size(); ++g) {
      for (size_t p = 0; p < (*games_)[g].setups.size(); ++p) {
        if (matches((*games_)[g], p)) {
          out.emplace_back(static_cast<uint32_t>(g), static_cast<uint16_t>(p));
          // A game yields one hit at most, at its first match. Walking the games by index leaves
          // the list in ascending id order, as the unpaged search returns it.
          break;
        }
      }
    }
    return out;
  }

  // Every hit in game-id order; then, through a game set, one page in
  // rating order (highest first, then the higher id).
  void expect_search(const nlohmann::json& json, const std::vector<std::pair<uint32_t, uint16_t>>& expected) {
    auto q = core::read_query(json);
    ASSERT_TRUE(q) << q.error();
    // The limit is far above the 2500 games, so the hits are the complete list and can be compared
    // with the expected one in full.
    auto r = query_sorted(*db_->db, *q, 0, 1'000'000, false);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->total, expected.size()) << json.dump();
    std::vector<std::pair<uint32_t, uint16_t>> got;
    for (const auto& h : r->hits) got.emplace_back(h.game_id, h.ply);
    EXPECT_EQ(got, expected) << json.dump();

    std::vector<std::pair<uint32_t, uint16_t>> kept;
    for (auto hit : expected) {
      if (filter_.contains(hit.first)) kept.push_back(hit);
    }
    auto rating = [](uint32_t id) {
      const OracleGame& g = (*games_)[id];
      return game_rating(g.white_elo, g.black_elo);
    };
    // Comparing the pairs with > puts both rating and id in descending order. Games without any
    // rating count as 0 and come last. Ids are unique, so no ties remain and the page has one
    // correct content.
    std::stable_sort(kept.begin(), kept.end(), [&](auto a, auto b) {
      return std::pair(rating(a.first), a.first) > std::pair(rating(b.first), b.first);
    });
    // Starting a third of the way in tests the offset as well as the limit: with 90 kept games the
    // page is rows 30 to 49, while the total must still be 90. With none kept, both the offset and
    // the page are empty.
    const size_t offset = kept.size() / 3, limit = 20;
    auto page = query_filtered_sorted(*db_->db, *q, &filter_, offset, limit, true);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->total, kept.size()) << json.dump();
    std::vector<std::pair<uint32_t, uint16_t>> want(kept.begin() + offset,
                                                     kept.begin() + std::min(kept.size(), offset + limit));
    got.clear();
    for (const auto& h : page->hits) got.emplace_back(h.game_id, h.ply);
    EXPECT_EQ(got, want) << json.dump();
  }

  static inline std::vector<OracleGame>* games_ = new std::vector<OracleGame>();
  static inline testing::QueryDb* db_ = nullptr;
  static inline GameIdSet filter_;
};

// Totals for one move. Each rating sum has its own divisor, because a game adds to an average only
// when the ratings it needs are present.
struct Expected {
  uint32_t count = 0, white = 0, draw = 0, black = 0;
  uint64_t both = 0, w = 0, b = 0;
  uint32_t nb = 0, nw = 0, nbk = 0;
};

// The explorer's rows for a position (an empty setup is the start
// position), against a count over every game the filter keeps.
void expect_explorer(const std::vector<OracleGame>& games, const testing::QueryDb& db,
                     const std::vector<uint8_t>& setup, const std::string& fen, const GameIdSet* filter) {
  std::map<std::string, Expected> expected;
  auto count = [&](const OracleGame& game, const std::string& move) {
    Expected& e = expected[move];
    ++e.count;
    // A result of "*" raises only the count, so the three outcomes may add up to less than it.
    e.white += game.result == "1-0";
    e.draw += game.result == "1/2-1/2";
    e.black += game.result == "0-1";
    if (game.white_elo && game.black_elo) {
      // The mean is rounded down per game, before summing. Games of 2401/2400 and 2401/2402 add
      // 2400 and 2401, which average to 2400; halving only at the end would give 2401.
      e.both += (game.white_elo + game.black_elo) / 2;
      ++e.nb;
    }
    if (game.white_elo) e.w += game.white_elo, ++e.nw;
    if (game.black_elo) e.b += game.black_elo, ++e.nbk;
  };
  for (uint32_t id = 0; id < games.size(); ++id) {
    const OracleGame& game = games[id];
    if (filter && !filter->contains(id)) continue;
    // The start position has no entry in setups, so its continuation is the game's first move.
    if (setup.empty()) {
      if (!game.uci.empty()) count(game, game.uci[0]);
      continue;
    }
    for (size_t p = 0; p + 1 < game.setups.size() + 1; ++p) {
      // The last position has no following move and adds nothing. A game that reaches the position
      // twice is counted at each visit.
      if (game.setups[p] == setup && p + 1 < game.uci.size()) count(game, game.uci[p + 1]);
    }
  }
  std::string what = fen + (filter ? fmt::format(", filter of {}", filter->size()) : "");
  auto rows = explore_filtered(*db.db, fen, filter);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), expected.size()) << what;
  // Rows must come by falling count; the order among equal counts is left open. The maximum value
  // lets the first row pass.
  uint32_t last = UINT32_MAX;
  for (const MoveStat& row : *rows) {
    EXPECT_LE(row.count, last) << what;
    last = row.count;
    ASSERT_TRUE(expected.contains(row.uci)) << what << " " << row.uci;
    const Expected& e = expected[row.uci];
    EXPECT_EQ(row.count, e.count) << what << " " << row.uci;
    EXPECT_EQ(row.white, e.white) << what;
    EXPECT_EQ(row.draw, e.draw) << what;
    EXPECT_EQ(row.black, e.black) << what;
    // Integer division, with 0 expected where no game had the ratings and there is nothing to
    // divide by.
    EXPECT_EQ(row.avg_rating, e.nb ? e.both / e.nb : 0) << what;
    EXPECT_EQ(row.avg_white_rating, e.nw ? e.w / e.nw : 0) << what;
    EXPECT_EQ(row.avg_black_rating, e.nbk ? e.b / e.nbk : 0) << what;
  }
}

// Ids of about `percent` of the games, and one id without a game.
GameIdSet some_games(std::mt19937_64& rng, size_t games, int percent) {
  GameIdSet set;
  for (uint32_t g = 0; g < games; ++g) {
    if (rng() % 100 < static_cast<uint64_t>(percent)) set.insert(g);
  }
  // With 2500 games the last id is 2499, so id 2505 must neither cause an error nor add to a row.
  set.insert(static_cast<uint32_t>(games) + 5);
  return set;
}

TEST_F(OracleTest, ExplorerRowsMatchAReplayOfEveryGame) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::vector<uint8_t>, std::string>> targets;
  // The empty setup selects the start-position branch of expect_explorer.
  targets.push_back({{}, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"});
  for (int i = 0; i < 40; ++i) {
    auto [g, p] = sample(rng);
    targets.push_back({(*games_)[g].setups[p], (*games_)[g].fens[p]});
  }
  // Each position unfiltered, then through a sparse and a dense game set:
  // the walk over the stored games jumps between far ids and steps between
  // near ones.
  GameIdSet sparse = some_games(rng, games_->size(), 2);
  GameIdSet dense = some_games(rng, games_->size(), 60);
  for (const auto& [setup, fen] : targets) {
    for (const GameIdSet* filter : std::initializer_list<const GameIdSet*>{nullptr, &sparse, &dense}) {
      expect_explorer(*games_, *db_, setup, fen, filter);
    }
  }
}

TEST_F(OracleTest, SearchTotalsAndPliesMatchAReplayOfEveryGame) {
  std::mt19937_64 rng(11);
  static const char* roles[] = {"pawn", "knight", "bishop", "rook", "queen", "king"};
  static const char* colors[] = {"white", "black"};
  // Square 0 is a1 and files run fastest: 28 is file 4, rank index 3, so e4. The char casts make
  // fmt print letters and digits instead of numbers.
  auto square_name = [](int sq) { return fmt::format("{}{}", char('a' + sq % 8), char('1' + sq / 8)); };
  auto piece_json = [&](uint16_t f) {
    return nlohmann::json{{"role", roles[f / 128]}, {"color", colors[(f / 64) % 2]}, {"square", square_name(f % 64)}};
  };
  // A pattern asks only that its pieces stand on their squares; other pieces may be present.
  auto has_all = [](const std::vector<uint16_t>& have, const std::vector<uint16_t>& want) {
    return std::all_of(want.begin(), want.end(),
                       [&](uint16_t f) { return std::find(have.begin(), have.end(), f) != have.end(); });
  };

  for (int i = 0; i < 25; ++i) {
    // Exact position.
    auto [g, p] = sample(rng);
    const auto setup = (*games_)[g].setups[p];
    expect_search({{"kind", "exact_position"}, {"fen", (*games_)[g].fens[p]}},
                  brute_force([&](const OracleGame& game, size_t ply) { return game.setups[ply] == setup; }));

    // One to three pieces of a reached position.
    auto [g2, p2] = sample(rng);
    // A copy, since the shuffle and the cut would otherwise alter the stored game that later
    // rounds compare against. Kings can be among the chosen pieces.
    std::vector<uint16_t> features = (*games_)[g2].features[p2];
    std::shuffle(features.begin(), features.end(), rng);
    features.resize(1 + rng() % 3);
    nlohmann::json pieces = nlohmann::json::array();
    for (uint16_t f : features) pieces.push_back(piece_json(f));
    nlohmann::json pattern = {{"kind", "pattern"}, {"pieces", pieces}};
    expect_search(pattern, brute_force([&](const OracleGame& game, size_t ply) {
                    return has_all(game.features[ply], features);
                  }));

    // The material of a reached position, colours exact or either way.
    auto [g3, p3] = sample(rng);
    auto [white, black] = counts_of((*games_)[g3].features[p3]);
    bool any = rng() % 2;
    nlohmann::json counts = nlohmann::json::array();
    // All five roles are listed for both sides, zeros included, because the oracle compares
    // complete counts: a zero means the side has no such piece.
    for (int r = 0; r < 5; ++r) {
      counts.push_back({{"role", roles[r]}, {"color", "white"}, {"count", white[r]}});
      counts.push_back({{"role", roles[r]}, {"color", "black"}, {"count", black[r]}});
    }
    nlohmann::json material = {{"kind", "material"}, {"counts", counts}, {"any_color", any}};
    auto material_matches = [&](const OracleGame& game, size_t ply) {
      auto c = counts_of(game.features[ply]);
      // Either way swaps the two sides as a whole: rook against knight also matches knight against
      // rook, but one side's counts are never mixed with the other's.
      return c == std::make_pair(white, black) || (any && c == std::make_pair(black, white));
    };
    expect_search(material, brute_force(material_matches));

    // Combinations.
    expect_search(nlohmann::json::array({"and", pattern, material}), brute_force([&](const OracleGame& game, size_t ply) {
                    return has_all(game.features[ply], features) && material_matches(game, ply);
                  }));
    // The position comes from the first sample and the pattern from the second, so they usually
    // match different games. Where both match one game, the lower ply is expected: 5 if they first
    // hold at 12 and 5.
    expect_search(nlohmann::json::array({"or", pattern, {{"kind", "exact_position"}, {"fen", (*games_)[g].fens[p]}}}),
                  brute_force([&](const OracleGame& game, size_t ply) {
                    return has_all(game.features[ply], features) || game.setups[ply] == setup;
                  }));
  }
}

}  // namespace
}  // namespace store
