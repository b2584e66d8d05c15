#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/fen_services.h"
#include "rules/fen.h"
#include "sacrifice_fixture.h"
#include "store/internal/sacrifice_review.h"
#include "store/internal/sacrifice_scan.h"
#include "support/db_internals.h"

namespace store::testing {
namespace {

using Keys = std::vector<std::pair<uint32_t, uint16_t>>;

// (start, candidate, end) of every window passed to keep.
using Windows = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;

Windows windows_of(const std::vector<int32_t>& balances, uint32_t w, int32_t already_down, int64_t floor,
                   bool keep = true) {
  Windows out;
  for_each_sacrifice_window(balances, w, already_down, floor, [&](const SacWindow& win) {
    out.emplace_back(win.start, win.candidate, win.end);
    return keep;
  });
  return out;
}

// A balance list: 0 everywhere, then the given values from ply `from` on.
std::vector<int32_t> balances(size_t plies, std::vector<std::pair<size_t, int32_t>> changes) {
  std::vector<int32_t> b(plies + 1, 0);
  for (auto [from, value] : changes) {
    for (size_t k = from; k <= plies; ++k) b[k] = value;
  }
  return b;
}

TEST(SacrificeWindows, WorkedExampleAndTheSkipAfterACandidate) {
  // White's knight (ply 21) taken on ply 22; Black's queen, left en prise
  // on ply 24, taken on ply 25.
  const auto b = balances(30, {{22, -320}, {25, 580}});
  // Window 19 is the first White window reaching ply 22; the candidate is
  // the move before the loss. The Black window at 22 would qualify too, but
  // it starts inside the first window: the next one considered is 24.
  EXPECT_EQ(windows_of(b, 4, -150, 300), (Windows{{19, 21, 23}, {24, 24, 28}}));
  // Without keeping, every qualifying window is offered.
  EXPECT_EQ(windows_of(b, 4, -150, 300, false), (Windows{{19, 21, 23}, {22, 24, 26}, {24, 24, 28}}));
}

TEST(SacrificeWindows, BalanceTestEdges) {
  struct Case {
    const char* name;
    std::vector<int32_t> balances;
    uint32_t w;
    int32_t already_down;
    int64_t floor;
    Windows expected;
  };
  const std::vector<Case> cases = {
      {"won back inside the window", balances(12, {{4, -320}, {5, 0}}), 4, -150, 300, {}},
      {"won back after the window", balances(12, {{4, -320}, {9, 0}}), 4, -150, 300, {{1, 3, 5}}},
      {"game of W plies", balances(4, {{2, -900}}), 4, -150, 300, {}},
      {"game of W + 1 plies", balances(5, {{2, -900}}), 4, -150, 300, {{1, 1, 5}}},
      {"exactly at the floor", balances(10, {{4, -300}}), 4, -150, 300, {{1, 3, 5}}},
      {"not yet down enough", balances(12, {{2, -100}, {6, -600}}), 4, -150, 300, {{3, 5, 7}}},
      {"already down", balances(12, {{2, -200}, {6, -600}}), 4, -150, 300, {}},
      // The first of two equal largest losses.
      {"first largest loss", balances(10, {{2, -320}, {4, -640}}), 4, -150, 300, {{1, 1, 5}}},
      {"W = 0 is the move itself", balances(6, {{2, -900}, {3, -600}}), 0, -1000, 300, {{3, 3, 3}, {5, 5, 5}}},
      {"Black's view", balances(10, {{3, 500}}), 4, -150, 300, {{2, 2, 6}}},
      {"negative floor", balances(10, {{2, -900}}), 4, -150, int64_t{INT32_MIN}, {{1, 1, 5}, {6, 6, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_of(c.balances, c.w, c.already_down, c.floor), c.expected);
  }
  EXPECT_TRUE(windows_of({}, 4, -150, 300).empty());
  EXPECT_TRUE(windows_of({0}, 0, -150, 0).empty());
}

TEST(SacrificeThresholds, FloorsPerPiece) {
  SacThresholds general{SacThresholds::General{300}};
  EXPECT_EQ(general.floor_for(U'Q'), 300);
  EXPECT_EQ(general.onset_floor(), 300);
  SacThresholds per{SacThresholds::PerPiece{80, 250, 120, 300}};
  EXPECT_EQ(per.floor_for(U'p'), 80);
  EXPECT_EQ(per.floor_for(U'N'), 250);
  EXPECT_EQ(per.floor_for(U'b'), 250);
  EXPECT_EQ(per.floor_for(U'R'), 120);
  EXPECT_EQ(per.floor_for(U'q'), 300);
  EXPECT_EQ(per.floor_for(U'K'), 80);
  EXPECT_EQ(per.floor_for(U'\u00e9'), 80);
  EXPECT_EQ(per.onset_floor(), 80);
}

class SacrificeScan : public ::testing::Test {
 protected:
  QueryDb q{offer_games()};
};

TEST_F(SacrificeScan, FindsTheKnownOffers) {
  struct Case {
    const char* name;
    SacScanConfig config;
    Keys expected;
  };
  SacScanConfig queen = general(300);
  queen.only_piece = U'Q';
  SacScanConfig knights = general(300);
  knights.only_piece = U'N';
  SacScanConfig exchange = general(300);
  exchange.trade = "T x L|P";
  SacScanConfig exchange_fixed_floor = exchange;
  exchange_fixed_floor.trade_auto_floor = false;
  SacScanConfig exchange_per_piece = per_piece();
  exchange_per_piece.trade = "T x L|P";
  exchange_per_piece.trade_auto_floor = false;
  SacScanConfig knight_for_nothing = general(300);
  knight_for_nothing.trade = "P x";
  SacScanConfig no_separator = general(300);
  no_separator.trade = "TL";
  SacScanConfig dear_queen = per_piece();
  dear_queen.thresholds.value = SacThresholds::PerPiece{80, 250, 120, 800};
  const std::vector<Case> cases = {
      {"defaults", general(300), {{kLegal, 9}, {kHungKnight, 5}, {kWorked, 21}}},
      {"floor 200", general(200), {{kGreekGift, 13}, {kLegal, 9}, {kHungKnight, 5}, {kWorked, 21}}},
      // The bishop's net loss (-230) stays above the minor floor (250).
      {"per piece", per_piece(), {{kExchange, 24}, {kLegal, 9}, {kEnPassant, 4}, {kHungKnight, 5}, {kWorked, 21}}},
      {"queen only", queen, {{kLegal, 9}}},
      {"knights only", knights, {{kHungKnight, 5}, {kWorked, 21}}},
      {"exchange pattern", exchange, {{kExchange, 24}}},
      {"pattern with the general floor", exchange_fixed_floor, {}},
      {"pattern with per-piece floors", exchange_per_piece, {{kExchange, 24}}},
      {"nothing received back", knight_for_nothing, {{kHungKnight, 5}, {kWorked, 21}}},
      {"no separator is no pattern", no_separator, {{kLegal, 9}, {kHungKnight, 5}, {kWorked, 21}}},
      // The queen (-700) falls short of its own floor.
      {"queen floor", dear_queen, {{kExchange, 24}, {kEnPassant, 4}, {kHungKnight, 5}, {kWorked, 21}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(*q.db, c.config), c.expected.size());
    EXPECT_EQ(stored_keys(q.store()), c.expected);
  }
}

TEST_F(SacrificeScan, RecordsTheCandidateAsFound) {
  ASSERT_EQ(scan(*q.db, per_piece()), 5u);
  auto line = [&](uint32_t id) {
    auto game = q.db->game(id);
    EXPECT_TRUE(game && *game);
    return core::game_line((*game)->second);
  };
  const auto worked = line(kWorked);
  const auto legal = line(kLegal);
  const auto passant = line(kEnPassant);
  const auto exchange = line(kExchange);
  const std::vector<SacrificeHit> expected = {
      {kExchange, 24, "Rxc3", -180, exchange[22].second, exchange[25].second, 26},
      {kLegal, 9, "Nxe5", -700, legal[7].second, legal[10].second, 11},
      {kEnPassant, 4, "d5", -100, passant[2].second, passant[5].second, 6},
      {kHungKnight, 5, "Ng5", -320, line(kHungKnight)[3].second, line(kHungKnight)[6].second, 7},
      // The worked example: window 19..23, the loss on ply 22.
      {kWorked, 21, "Ng5", -320, worked[19].second, worked[22].second, 23},
  };
  EXPECT_EQ(stored_candidates(q.store()), expected);
}

TEST(SacrificeScanFloors, WindowsWithoutAnOfferedPieceNeedOnlyTheOnsetFloor) {
  // With no window the move itself is the candidate. White, down after
  // losing the queen, plays 6. Bxf7+ (no reply takes anything) and 7. Nd5#
  // (no reply at all): no offered piece, so only the onset floor (80)
  // applies; a piece filter drops both.
  QueryDb q({offer_games()[kLegal]});
  SacScanConfig c = per_piece();
  c.sustain_plies = 0;
  c.already_down_cp = -1000;
  EXPECT_EQ(scan(*q.db, c), 2u);
  EXPECT_EQ(stored_keys(q.store()), (Keys{{0, 11}, {0, 13}}));
  c.only_piece = U'B';
  EXPECT_EQ(scan(*q.db, c), 0u);
}

TEST_F(SacrificeScan, CandidateOnTheFirstPlyStartsFromTheStartPosition) {
  // A floor of 0 with no window lets every first move qualify.
  SacScanConfig c = general(0);
  c.sustain_plies = 0;
  ASSERT_GT(scan(*q.db, c), 0u);
  const auto hits = stored_candidates(q.store());
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].ply, 1);
  EXPECT_EQ(hits[0].fen_before, rules::kStartFen);
  EXPECT_EQ(hits[0].fen_after_ply, 1);
  EXPECT_EQ(hits[0].fen_after, "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
}

TEST_F(SacrificeScan, ReplaceKeepsTheUsersVerdictsAndTags) {
  ASSERT_EQ(scan(*q.db, per_piece()), 5u);
  ASSERT_TRUE(set_sacrifice_verdict(*q.db, kLegal, 9, SacVerdict::Sacrifice));
  const std::vector<std::string> tags = {"Legal"};
  ASSERT_TRUE(set_sacrifice_tags(*q.db, kLegal, 9, tags));

  // A narrower scan replaces the table; the user's tables stay.
  ASSERT_EQ(scan(*q.db, general(300)), 3u);
  EXPECT_EQ(stored_keys(q.store()), (Keys{{kLegal, 9}, {kHungKnight, 5}, {kWorked, 21}}));
  auto pending = pending_sacrifices(*q.db);
  ASSERT_TRUE(pending);
  for (const auto& [key, hit] : *pending) EXPECT_NE(key, sacrifice_key(kLegal, 9));
  auto counts = sacrifice_tag_counts(*q.db);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<TagCount>{{"Legal", 1}}));
}

TEST_F(SacrificeScan, AppendAddsOnlyNewKeys) {
  ASSERT_EQ(scan(*q.db, general(300)), 3u);
  // An evaluated candidate must keep its evaluations and verdict.
  auto evaluated = stored_candidates(q.store())[0];
  evaluated.eval_before_cp = 40;
  evaluated.eval_after_cp = -500;
  evaluated.verdict = SacVerdict::Blunder;
  put_hit(q.store(), evaluated);

  SacScanConfig append = per_piece();
  append.append = true;
  EXPECT_EQ(scan(*q.db, append), 2u);  // the exchange and the en-passant pawn
  EXPECT_EQ(scan(*q.db, append), 0u);
  const auto hits = stored_candidates(q.store());
  EXPECT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[1], evaluated);
}

TEST(SacrificeScanStop, StopInGameElevenKeepsGamesOneToTen) {
  std::vector<GameSpec> games = offer_games();
  for (auto g : offer_games()) games.push_back(g);  // twelve games, ids 0..11
  QueryDb q(games);
  ASSERT_EQ(scan(*q.db, per_piece()), 10u);
  const auto all = stored_candidates(q.store());
  ASSERT_TRUE(std::ranges::any_of(all, [](const SacrificeHit& h) { return h.game_id == 10; }));

  // The full table first, so that replace mode must remove the rest.
  std::vector<uint64_t> seen;
  const uint64_t n = scan(*q.db, per_piece(), [&](uint64_t visited) {
    seen.push_back(visited);
    return visited < 11;
  });
  std::vector<SacrificeHit> first_ten;
  for (const auto& h : all) {
    if (h.game_id < 10) first_ten.push_back(h);
  }
  EXPECT_EQ(n, first_ten.size());
  EXPECT_EQ(stored_candidates(q.store()), first_ten);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// Enough candidates to fill the first block of memory they are kept in and
// go on in the next: every one is stored whole under its own key.
TEST(SacrificeScanEdges, CandidatesBeyondTheFirstMemoryBlock) {
  constexpr uint32_t kGames = 6000;  // about 200 bytes each: past 1 MiB
  QueryDb q(std::vector<GameSpec>(kGames, offer_games()[kLegal]));
  ASSERT_EQ(scan(*q.db, general(300)), kGames);
  const std::vector<SacrificeHit> stored = stored_candidates(q.store());
  ASSERT_EQ(stored.size(), kGames);
  for (uint32_t id = 0; id < kGames; ++id) {
    SacrificeHit expected = stored.front();
    expected.game_id = id;
    ASSERT_EQ(stored[id], expected) << id;
  }
  EXPECT_EQ(stored.front().san, "Nxe5");
}

TEST(SacrificeScanEdges, EmptyDatabaseAndUnplayableGames) {
  QueryDb q;
  EXPECT_EQ(scan(*q.db, SacScanConfig{}), 0u);
  EXPECT_TRUE(stored_candidates(q.store()).empty());

  // A game whose first move byte is not legal has no plies.
  QueryDb one(offer_games());
  auto txn = one.store().begin_write();
  ASSERT_TRUE(txn);
  {
    auto games = txn->open_table(tables::kGames);
    ASSERT_TRUE(games);
    core::GameMeta meta;
    meta.white = "Nobody";
    const std::vector<uint8_t> moves = {250, 1, 2, 3, 4, 5, 6};
    const auto record = encode_game_record(meta, moves);
    ASSERT_TRUE(games->insert(100, zelk::ByteView(record)));
  }
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(scan(*one.db, general(300)), 3u);
}

TEST(SacrificeScanEdges, AFailedReadStoresNothing) {
  QueryDb q(offer_games());
  ASSERT_EQ(scan(*q.db, general(300)), 3u);
  auto txn = q.store().begin_write();
  ASSERT_TRUE(txn);
  {
    auto games = txn->open_table(tables::kGames);
    ASSERT_TRUE(games);
    const std::vector<uint8_t> damaged = {1, 2, 3};
    ASSERT_TRUE(games->insert(3, zelk::ByteView(damaged)));
  }
  ASSERT_TRUE(txn->commit());
  const auto before = stored_candidates(q.store());
  auto result = scan_sacrifice_candidates(*q.db, per_piece(), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Encoding);
  EXPECT_EQ(stored_candidates(q.store()), before);
}

// White's and Black's knights shuffle between their home squares and back;
// `cycles` times four plies, starting with `first` to move.
void shuffle(std::vector<std::string>& sans, size_t cycles, const std::vector<std::string>& cycle) {
  for (size_t i = 0; i < cycles; ++i) sans.insert(sans.end(), cycle.begin(), cycle.end());
}

std::string movetext(const std::vector<std::string>& sans) {
  std::string out;
  for (size_t i = 0; i < sans.size(); ++i) {
    if (i % 2 == 0) out += std::to_string(i / 2 + 1) + ". ";
    out += sans[i] + " ";
  }
  return out;
}

TEST(SacrificeScanLongGame, PliesPastTheKeyRangeAreNotScanned) {
  // 2. Ne5 Nxe5 (ply 3, 4) gives a knight that 4. Bxc4 wins back (ply 7).
  // Knights then shuffle until the same offer pattern comes at ply 65539
  // (3 + 65536): 16. ... Ne4 Nxe4. Its ply would wrap to 3 and replace the
  // first candidate's record.
  std::vector<std::string> sans = {"Nf3", "Nc6", "Ne5", "Nxe5", "e3", "Nc4", "Bxc4"};
  shuffle(sans, (65536 - 8) / 4, {"Nf6", "Nc3", "Ng8", "Nb1"});
  ASSERT_EQ(sans.size(), 65535u);
  sans.insert(sans.end(), {"Nf6", "Nc3", "Rg8", "Ne4", "Nxe4"});
  ASSERT_EQ(sans[65539 - 1], "Ne4");
  shuffle(sans, (70000 - sans.size()) / 4, {"Bb3", "Nf6", "Bc4", "Ne4"});
  ASSERT_EQ(sans.size(), 70000u);

  QueryDb q;
  const auto stats = import_text(*q.db, to_pgn(GameSpec{.white = "Long", .black = "Game", .moves = movetext(sans)}));
  ASSERT_EQ(stats.games, 1u);
  // Stored whole, so not truncated; partly indexed, since only its first
  // 65,536 positions are.
  ASSERT_EQ(stats.truncated_games, 0u);
  ASSERT_EQ(stats.partly_indexed_games, 1u);
  auto game = q.db->game(0);
  ASSERT_TRUE(game && *game);
  ASSERT_EQ((*game)->second.size(), 70000u);

  ASSERT_EQ(scan(*q.db, general(300)), 1u);
  const auto hits = stored_candidates(q.store());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ply, 3);
  EXPECT_EQ(hits[0].san, "Ne5");
  EXPECT_EQ(hits[0].fen_after_ply, 5);
  EXPECT_EQ(hits[0].material_delta_cp, -320);

  // Append mode leaves the stored record as it was, too.
  SacScanConfig append = general(300);
  append.append = true;
  EXPECT_EQ(scan(*q.db, append), 0u);
  EXPECT_EQ(stored_candidates(q.store()), hits);
}

}  // namespace
}  // namespace store::testing
