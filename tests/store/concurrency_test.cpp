// The thread contract of Db under real threads: imports, deletions and
// header edits of one database at once leave it consistent with every game
// id given once; readers see import batches whole and never wait for the
// writer; a change waits for the write transaction that runs.
#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_internals.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store {
namespace {

constexpr int kImporters = 2;
constexpr int kRounds = 3;
constexpr int kGamesPerRound = 240;

TEST(DbThreads, ImportsDeletesAndEditsAtOnceKeepEveryIdUniqueAndTheDatabaseConsistent) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("shared.zelk"));
  ASSERT_TRUE(db);

  std::atomic<int> importers_left{kImporters};
  std::atomic<uint64_t> imported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kImporters; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string text = testing::random_games(kGamesPerRound, 1000 * t + round, 16);
        pgn::MemorySource source(text);
        auto stats = db->import_batched(source, 40, nullptr);
        EXPECT_TRUE(stats.has_value()) << stats.error().to_string();
        if (stats) imported += stats->games;
      }
      --importers_left;  // also after a failed import, or the other threads would never stop
    });
  }
  // Ids are handed out below kImporters * kRounds * kGamesPerRound; the
  // deleter and the editor aim at that range while the imports run.
  const uint32_t id_range = kImporters * kRounds * kGamesPerRound;
  std::set<uint32_t> deleted;
  std::thread deleter([&] {
    std::mt19937 rng(7);
    while (importers_left.load() > 0 || deleted.size() < 40) {
      const uint32_t id = std::uniform_int_distribution<uint32_t>(0, id_range - 1)(rng);
      auto removed = db->delete_game(id);
      ASSERT_TRUE(removed.has_value()) << removed.error().to_string();  // ends this thread only
      if (*removed) deleted.insert(id);
    }
  });
  std::atomic<int> edits{0};
  std::thread editor([&] {
    std::mt19937 rng(11);
    while (importers_left.load() > 0 || edits.load() < 40) {
      const uint32_t id = std::uniform_int_distribution<uint32_t>(0, id_range - 1)(rng);
      auto game = db->game(id);
      ASSERT_TRUE(game.has_value()) << game.error().to_string();
      if (!*game) continue;
      core::GameMeta meta = (*game)->first;
      meta.white = "Bewerkt " + std::to_string(id);
      meta.date = "1999.09.09";
      meta.eco = "A" + std::to_string(10 + id % 90);
      auto updated = db->update_meta(id, meta);
      ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
      if (*updated) ++edits;
    }
  });
  for (auto& t : threads) t.join();
  deleter.join();
  editor.join();

  EXPECT_TRUE(testing::consistent(*db));
  // No game was written over another: every imported game is there under an
  // id of its own, except the deleted ones, and no id was given twice.
  std::vector<uint32_t> ids;
  ASSERT_TRUE(db->for_each_game([&](uint32_t id, const core::GameMeta&, std::span<const uint8_t>) -> Result<bool> {
                  ids.push_back(id);
                  return true;
                }).has_value());
  EXPECT_EQ(imported.load(), uint64_t{id_range});
  EXPECT_EQ(ids.size(), imported.load() - deleted.size());
  for (uint32_t id : ids) {
    EXPECT_LT(id, id_range);
    EXPECT_FALSE(deleted.contains(id)) << id;
  }
  auto stats = db->stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->games, ids.size());
}

TEST(DbThreads, ReadersSeeImportBatchesWholeWhileTheImportRuns) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("batches.zelk"));
  ASSERT_TRUE(db);
  constexpr uint32_t kBatch = 100;
  std::atomic<bool> done{false};
  std::thread importer([&] {
    const std::string text = testing::random_games(3000, 5, 10);
    pgn::MemorySource source(text);
    auto stats = db->import_batched(source, kBatch, nullptr);
    EXPECT_TRUE(stats.has_value());
    done = true;
  });
  uint64_t last = 0;
  int reads = 0;
  while (!done.load() || reads == 0) {
    auto stats = db->stats();
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->games % kBatch, 0u) << "a batch seen in part";
    EXPECT_GE(stats->games, last);
    last = stats->games;
    ++reads;
  }
  importer.join();
  EXPECT_EQ(db->stats()->games, 3000u);
}

TEST(DbThreads, AChangeWaitsForTheRunningWriterAndAReadDoesNot) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("writer.zelk"));
  ASSERT_TRUE(db);
  testing::import_text(*db, testing::random_games(5, 3, 10));

  std::optional<zelk::WriteTransaction> writer(*store::DbInternals::store(*db).begin_write());
  auto deletion = std::async(std::launch::async, [&] { return db->delete_game(2); });
  // Reads go on while the writer holds the store, and see the game: the
  // deletion cannot have committed before the writer ends.
  for (int i = 0; i < 3; ++i) {
    auto game = db->game(2);
    ASSERT_TRUE(game.has_value());
    EXPECT_TRUE(game->has_value());
    EXPECT_EQ(db->stats()->games, 5u);
  }
  (void)writer->abort();
  writer.reset();
  auto removed = deletion.get();
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(db->game(2)->has_value());
  EXPECT_TRUE(testing::consistent(*db));
}

}  // namespace
}  // namespace store
