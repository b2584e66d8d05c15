#include <gtest/gtest.h>

#include "core/replay.h"
#include "store/internal/position_search.h"
#include "store/internal/segment.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "support/db_internals.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using testing::TempDir;

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override { db = testing::open_db(dir.file("db.zelk")); }
  TempDir dir;
  std::shared_ptr<Db> db;
};

TEST_F(ImportTest, EmptyStreamStoresNothingAndReportsZeroOnce) {
  std::vector<uint32_t> calls;
  ImportStats s = testing::import_text(*db, "", 10, [&](uint32_t n) {
    calls.push_back(n);
    return true;
  });
  EXPECT_EQ(s, ImportStats{});
  EXPECT_EQ(calls, std::vector<uint32_t>{0});
}

// Games read are reported every 500 games and at the end, games stored
// after each commit, in the order they happen: the next batch is read, and
// its games reported, while the batch before it is written.
TEST_F(ImportTest, BatchesAndProgressCalls) {
  std::vector<std::string> calls;
  const std::string text = testing::random_games(1234, 3, 6);
  pgn::MemorySource source(text);
  auto result = db->import_batched(
      source, 500,
      [&](uint32_t n) {
        calls.push_back("read " + std::to_string(n));
        return true;
      },
      [&](const ImportStats& so_far) { calls.push_back("stored " + std::to_string(so_far.games)); });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const ImportStats& s = *result;
  EXPECT_EQ(s.games, 1234u);
  EXPECT_FALSE(s.cancelled);
  EXPECT_EQ(calls, (std::vector<std::string>{"read 500", "read 1000", "stored 500", "stored 1000", "stored 1234",
                                             "read 1234"}));
  DbStats st = db->stats().value();
  EXPECT_EQ(st.games, 1234u);
  EXPECT_EQ(st.unique_positions, s.new_positions);
  EXPECT_EQ(st.occurrences, s.occurrences);
  EXPECT_TRUE(testing::consistent(*db));
}

TEST_F(ImportTest, SameFileTwiceDoublesGamesNotPositions) {
  const std::string text = testing::random_games(40, 4);
  ImportStats first = testing::import_text(*db, text, 7);
  ImportStats second = testing::import_text(*db, text, 7);
  EXPECT_EQ(first.games, 40u);
  EXPECT_EQ(second.games, 40u);
  EXPECT_EQ(second.new_positions, 0u);
  EXPECT_EQ(second.occurrences, first.occurrences);
  DbStats st = db->stats().value();
  EXPECT_EQ(st.games, 80u);
  EXPECT_EQ(st.unique_positions, first.new_positions);
  EXPECT_EQ(st.occurrences, 2 * first.occurrences);
  // The copy has its own id.
  EXPECT_EQ(db->game(0).value()->first, db->game(40).value()->first);
  EXPECT_TRUE(testing::consistent(*db));
}

// The cancel test comes before the batch test; a cancel drops the current
// batch, also when it has just become full.
TEST_F(ImportTest, CancelDropsTheUncommittedBatch) {
  struct Case {
    uint32_t batch;
    uint32_t cancel_at;
    uint32_t stored;
  };
  const Case cases[] = {{50000, 1000, 0}, {500, 500, 0}, {500, 1000, 500}, {300, 1000, 900}};
  const std::string text = testing::random_games(1200, 5, 4);
  for (const Case& c : cases) {
    TempDir d;
    auto fresh = testing::open_db(d.file("c.zelk"));
    ImportStats s = testing::import_text(*fresh, text, c.batch, [&](uint32_t n) { return n < c.cancel_at; });
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(s.games, c.stored) << c.batch << " " << c.cancel_at;
    EXPECT_EQ(fresh->stats()->games, c.stored);
    EXPECT_TRUE(testing::consistent(*fresh));
  }
}

// With the job's batch of 50,000 games, games are reported every 500 while
// a batch fills. The stream is held after game 1,750 until the report of
// game 1,500 has come, which a report made only once the batch is full
// would never let through. A cancel asked for just after a report is seen
// at the next one, 500 games later: in the first batch nothing is stored,
// in the second the first batch stays.
TEST(ImportCadence, ReportsEvery500GamesWhileTheBatchFills) {
  constexpr uint32_t kBatch = 50000;
  constexpr uint32_t kGames = 120000;
  const std::string text = testing::random_games(kGames, 31, 2);
  const size_t gate = testing::game_start(text, 1750);
  struct Case {
    const char* name;
    uint32_t cancel_after;  // the report after which the user cancels; 0: never
    uint32_t last_report;   // the last report of a multiple of 500
    uint32_t stored;
  };
  const Case cases[] = {
      {"no cancel", 0, kGames, kGames},
      {"a cancel at game 1,500 of the first batch", 1500, 2000, 0},
      {"a cancel at game 60,000 of the second batch", 60000, 60500, kBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = testing::open_db(dir.file("c.zelk"));
    testing::GatedSource source(text, gate);
    testing::WatchingUser user(source, c.cancel_after);
    auto result = db->import_batched(source, kBatch, user.callback());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(user.reports(), user.expected(c.last_report, kGames));
    EXPECT_EQ(result->cancelled, c.cancel_after != 0);
    EXPECT_EQ(result->games, c.stored);
    EXPECT_EQ(db->stats()->games, c.stored);
    EXPECT_TRUE(testing::consistent(*db));
  }
}

TEST_F(ImportTest, CancelAfterTheLastProgressCallIsNotSeen) {
  bool stop = false;
  ImportStats s = testing::import_text(*db, testing::random_games(700, 6, 4), 100, [&](uint32_t n) {
    bool go_on = !stop;
    if (n == 500) stop = true;  // asked after the last multiple of 500
    return n == 700 ? false : go_on || n != 500;
  });
  EXPECT_FALSE(s.cancelled);
  EXPECT_EQ(s.games, 700u);
}

// A stream that gives its text and then fails. The games are parsed ahead
// of the batches being stored, yet the failure must end the import only
// after every batch read before it, and count nothing of the batch it cuts.
class FailingSource final : public pgn::ByteSource {
 public:
  explicit FailingSource(std::string text) : text_(std::move(text)) {}
  base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override {
    if (pos_ == text_.size()) return base::fail(pgn::IoError{"disk gone"});
    n = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST_F(ImportTest, ReadFailureKeepsTheBatchesReadBeforeIt) {
  const std::string text = testing::random_games(25, 9, 6);
  std::vector<uint32_t> calls;
  FailingSource source(text);
  auto result = db->import_batched(source, 10, [&](uint32_t n) {
    calls.push_back(n);
    return true;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(db->stats()->games, 20u);
  EXPECT_TRUE(testing::consistent(*db));
}

TEST_F(ImportTest, TruncatedAndMovelessGames) {
  const std::string text =
      "[White \"A\"]\n\n1. e4 e5 2. Ke3 Nf6 *\n\n"   // illegal second white move
      "[White \"B\"]\n\n1. Nc6 *\n\n"                 // first move illegal
      "[White \"C\"]\n[Black \"D\"]\n\n*\n\n"        // tags only
      // a comment beyond the reader's text bound cuts its game there
      "[White \"E\"]\n\n1. d4 {" + std::string(pgn::kMaxTextBytes + 1000, 'x') + "} d5 2. c4 *\n\n"
      "[White \"F\"]\n\n1. c4 *\n\n"
      // a variation nested deeper than a game may hold is dropped: cut too
      "[White \"G\"]\n\n1. e4 e5 " + testing::repeat("( d5 ", core::kMaxVariationDepth + 1) +
      testing::repeat(") ", core::kMaxVariationDepth + 1) + "*\n";
  ImportStats s = testing::import_text(*db, text);
  EXPECT_EQ(s.games, 6u);
  EXPECT_EQ(s.truncated_games, 4u);
  EXPECT_EQ(s.occurrences, 6u);  // e4, e5, d4, c4, e4, e5
  EXPECT_EQ(db->game(0).value()->second.size(), 2u);
  EXPECT_TRUE(db->game(1).value()->second.empty());
  EXPECT_TRUE(db->game(2).value()->second.empty());
  EXPECT_EQ(db->game(2).value()->first.black, "D");
  EXPECT_EQ(db->game(3).value()->second.size(), 1u);
  const auto cut_tree = db->game_tree(3).value();
  ASSERT_TRUE(cut_tree.has_value());
  EXPECT_EQ(cut_tree->root.at(0).comment, std::string(pgn::kMaxTextBytes, 'x'));
  EXPECT_EQ(db->game(4).value()->first.white, "F");
  EXPECT_EQ(db->game(4).value()->second.size(), 1u);
  EXPECT_TRUE(testing::consistent(*db));
}

// Games near their own bounds end a batch by the memory they hold, not by
// their count: each game below holds some 200 KB, half of it in a comment
// inside a variation, so a batch of 1,000 with 1 MiB for its games closes
// after six of them. Nothing is lost or cut on the way.
TEST_F(ImportTest, ABatchEndsOnceItsGamesHoldTheirBytes) {
  std::string text;
  const std::string note(100'000, 'n');
  for (int g = 0; g < 40; ++g) {
    text += "[White \"W" + std::to_string(g) + "\"]\n\n1. e4 {" + note + "} (1. d4 {" + note + "} d5) e5 *\n\n";
  }
  std::vector<uint32_t> stored;
  pgn::MemorySource source(text);
  auto result = db->import_batched(
      source, 1000, {}, [&](const ImportStats& so_far) { stored.push_back(so_far.games); }, size_t{1} << 20);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->games, 40u);
  EXPECT_EQ(result->truncated_games, 0u);
  EXPECT_EQ(stored, (std::vector<uint32_t>{6, 12, 18, 24, 30, 36, 40}));
  const auto tree = db->game_tree(39).value();
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->root.at(0).variations.size(), 1u);
  EXPECT_EQ(tree->root.at(0).variations[0].at(0).comment, note);
  EXPECT_TRUE(testing::consistent(*db));
}

TEST_F(ImportTest, RowsOfOneGame) {
  const std::string text =
      "[White \"ÉCOLE B\"]\n[Black \"\"]\n[Date \"????.??.??\"]\n[ECO \"C20\"]\n"
      "[WhiteElo \"2400\"]\n\n{start} 1. e4 e5 2. Nf3 Nc6 3. Ng1 Nb8 4. Nf3 $1 *\n\n";
  testing::import_text(*db, text);
  auto txn = store::DbInternals::store(*db).begin_read().value();
  auto player = txn.open_table(tables::kIdxPlayer).value();
  EXPECT_EQ(player.len(), 1u);  // no row for the empty Black name
  EXPECT_TRUE(player.get(player_key("ÉCOLE B", "", 0)).value().has_value());
  EXPECT_TRUE(txn.open_table(tables::kGameDate).value().get("0000.00.00|00000000").value().has_value());
  EXPECT_TRUE(txn.open_table(tables::kIdxRating).value().get(rating_key(2400, 0)).value().has_value());
  EXPECT_TRUE(txn.open_table(tables::kIdxEco).value().get(eco_key("C20", 0)).value().has_value());
  EXPECT_TRUE(db->game_tree(0).value().has_value());
  // 3. Ng1 Nb8 returns to the position after 1... e5 (index 1) and 4. Nf3
  // to the one after 2. Nf3 (index 2): two occurrences under one id each.
  auto hash = txn.open_table(tables::kHash).value();
  auto replay = core::replay_mainline(core::decode_moves(db->game(0).value()->second));
  ASSERT_EQ(replay.position_infos.size(), 7u);
  uint32_t pid = hash.get(replay.position_infos[1].zobrist).value()->value().value();
  EXPECT_EQ(hash.get(replay.position_infos[5].zobrist).value()->value().value(), pid);
  auto occ = txn.open_multimap_table(tables::kOcc).value();
  auto values = occ.get(pid).value();
  std::vector<uint64_t> got;
  while (auto v = values.next().value()) got.push_back(v->value().value());
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(db->stats()->unique_positions, 5u);
  EXPECT_EQ(db->stats()->occurrences, 7u);
  EXPECT_TRUE(testing::consistent(*db));
}

TEST_F(ImportTest, GamesWithoutAnnotationsHaveNoTree) {
  testing::import_text(*db, testing::random_games(2, 7));
  EXPECT_FALSE(db->game_tree(0).value().has_value());
  EXPECT_TRUE(db->game(0).value().has_value());
  EXPECT_FALSE(db->game(99).value().has_value());
  EXPECT_FALSE(db->game_tree(99).value().has_value());
}

TEST_F(ImportTest, SegmentsHoldEachNewPositionOncePerFeature) {
  testing::import_text(*db, testing::random_games(30, 8), 10);
  auto txn = store::DbInternals::store(*db).begin_read().value();
  auto features = txn.open_multimap_table(tables::kFeaturesSeg).value();
  // The white king on e1: three batches, at most one segment each.
  auto values = features.get(4 + 128 * 5).value();
  size_t segments = 0;
  std::vector<uint32_t> all;
  while (auto v = values.next().value()) {
    ++segments;
    auto ids = segment_values(v->value().value());
    ASSERT_TRUE(ids.has_value());
    all.insert(all.end(), ids->begin(), ids->end());
  }
  EXPECT_GE(segments, 1u);
  EXPECT_LE(segments, 3u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_TRUE(testing::consistent(*db));
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// An occurrence keeps a position's index in 16 bits, so a game is indexed
// by its first 65,536 positions only; its moves are stored whole, so it is
// not counted as truncated but as partly indexed. Here the knights shuffle
// for 70,000 plies (back home every fourth) and then 1. e4 is played: its
// position, reached at index 70,000, is not indexed, and no index wraps
// onto the early plies (before, index 70,000 showed up as 4,464, and the
// counter said 70,001 while `occ` held 65,536 values, which db-check called
// clean).
TEST(LongGame, OnlyTheFirst65536PositionsAreIndexed) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("long.zelk"));
  std::string text = "[White \"Knights\"]\n\n";
  for (int move = 1; move <= 70000 / 2; ++move) text += move % 2 ? "Nf3 Nf6 " : "Ng1 Ng8 ";
  text += "e4 *\n\n[White \"Short\"]\n\n1. e4 e5 *\n";
  ImportStats s = testing::import_text(*db, text);
  EXPECT_EQ(s.games, 2u);
  EXPECT_EQ(s.truncated_games, 0u);
  EXPECT_EQ(s.partly_indexed_games, 1u);
  EXPECT_EQ(s.occurrences, 65536u + 2);
  {
    auto txn = store::DbInternals::store(*db).begin_read().value();
    EXPECT_EQ(txn.open_multimap_table(tables::kOcc).value().len(), s.occurrences);
  }
  EXPECT_EQ(db->stats().value().occurrences, s.occurrences);
  auto game = db->game(0).value();
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->second.size(), 70001u) << "the moves are stored whole";
  EXPECT_TRUE(testing::consistent(*db));

  // The position after 1. e4: only the short game reaches it among the
  // indexed positions, at its first ply (index 0).
  const std::string after_e4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
  auto hits = query_sorted(*db, core::Query{core::ExactPosition{after_e4}}, 0, 10, false).value();
  EXPECT_EQ(hits.total, 1u);
  ASSERT_EQ(hits.hits.size(), 1u);
  EXPECT_EQ(hits.hits[0].game_id, 1u);
  EXPECT_EQ(hits.hits[0].ply, 0u);

  // Deleting the long game takes all of its occurrences.
  ASSERT_TRUE(db->delete_game(0).value());
  {
    auto txn = store::DbInternals::store(*db).begin_read().value();
    EXPECT_EQ(txn.open_multimap_table(tables::kOcc).value().len(), 2u);
  }
  EXPECT_TRUE(testing::consistent(*db));
}

}  // namespace
}  // namespace store
