// Importing puzzle collections: what is stored, skipped and truncated, the
// progress calls and cancelling, ids across batches, and that the same rows
// give the same file whatever their compression. Every import ends with the
// puzzle check.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/position_info.h"
#include "core/records.h"
#include "puzzle_support.h"
#include "store/internal/table_io.h"
#include "store/keys.h"
#include "store/puzzle_csv.h"
#include "store/puzzle_job.h"
#include "support/db_internals.h"
#include "support/files.h"

namespace store {
namespace {

using testing::puzzles_consistent;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

std::string row(const std::string& id, const std::string& fen, const std::string& moves,
                const std::string& themes = "short") {
  return fmt::format("{},{},{},1500,80,10,20,{},https://lichess.org/{},", id, fen, moves, themes, id);
}

uint64_t key_of(const std::string& fen) { return core::identity_from_fen(fen).value().first; }

std::optional<uint64_t> meta_value(const Db& db, std::string_view key) {
  auto txn = store::DbInternals::store(db).begin_read().value();
  auto meta = txn.open_table(tables::kMeta).value();
  auto v = meta.get(key).value();
  if (!v) return std::nullopt;
  return v->value().value();
}

std::optional<core::PuzzleMeta> stored(const Db& db, uint32_t id) {
  auto txn = store::DbInternals::store(db).begin_read().value();
  auto guard = txn.open_table(tables::kPuzzles).value().get(id).value();
  if (!guard) return std::nullopt;
  return core::decode_puzzle_meta(guard->value().value()).value();
}

TEST(PuzzleImport, FixtureCollection) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("p.zelk"));
  std::vector<uint32_t> calls;
  auto stats = testing::import_puzzle_text(*db, testing::puzzle_csv(), kPuzzleBatchSize, [&](uint32_t n) {
    calls.push_back(n);
    return true;
  });
  // 2, 8, 4, 2, 4 and 2 moves: every position of every line.
  EXPECT_EQ(stats, (PuzzleImportStats{6, 3 + 9 + 5 + 3 + 5 + 3, 0, 0, false}));
  EXPECT_EQ(calls, std::vector<uint32_t>{6});
  EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId), 6u);
  for (uint32_t id = 0; id < 6; ++id) EXPECT_EQ(stored(*db, id), parse_puzzle_row(testing::kPuzzleRows[id])) << id;

  // The promotion puzzle's last position and the en-passant capture are
  // indexed at their plies.
  EXPECT_EQ(testing::hash_values(*db, key_of("Q7/8/8/8/8/8/1k6/4K3 b - - 0 2")), std::vector<uint64_t>{3 * 65536 + 2});
  EXPECT_EQ(testing::hash_values(*db, key_of("rnbqkbnr/ppp1p1pp/5P2/3p4/8/8/PPPP1PPP/RNBQKBNR b KQkq - 0 3")),
            std::vector<uint64_t>{5 * 65536 + 2});

  auto catalogue = db->puzzle_theme_catalogue().value();
  ASSERT_GE(catalogue.size(), 4u);
  EXPECT_EQ(catalogue[0], (ThemeFacet{"advantage", 3}));
  EXPECT_EQ(catalogue[1], (ThemeFacet{"oneMove", 3}));
  EXPECT_EQ(catalogue[2], (ThemeFacet{"opening", 3}));
  EXPECT_EQ(catalogue[3], (ThemeFacet{"endgame", 2}));
  EXPECT_TRUE(puzzles_consistent(*db));
}

TEST(PuzzleImport, RowEdgeCases) {
  const std::string header = testing::kPuzzleHeader;
  const std::string ok1 = row("ok1", kStart, "e2e4");
  const std::string ok2 = row("ok2", kStart, "d2d4 d7d5");
  struct Case {
    std::string name;
    std::string text;
    PuzzleImportStats stats;
    uint32_t rows;  // the last progress report
  };
  const Case cases[] = {
      {"header and two rows", header + "\n" + ok1 + "\n" + ok2 + "\n", {2, 5, 0, 0, false}, 2},
      {"the header on a later line is a row", header + "\n" + ok1 + "\n" + header + "\n", {1, 2, 1, 0, false}, 2},
      {"a blank first line makes the header a row", "\n" + header + "\n" + ok1 + "\n", {1, 2, 1, 0, false}, 2},
      {"a byte-order mark makes the header a row", "\xEF\xBB\xBF" + header + "\n" + ok1, {1, 2, 1, 0, false}, 2},
      {"empty file", "", {}, 0},
      {"header only", header + "\n", {}, 0},
      {"blank lines count nowhere", ok1 + "\n\n   \n\t\n\u3000\n" + ok2, {2, 5, 0, 0, false}, 2},
      {"eight fields", "a,f,e2e4,1,1,1,1,t\n" + ok1, {1, 2, 1, 0, false}, 2},
      {"no moves", row("m", kStart, " ") + "\n" + ok1, {1, 2, 1, 0, false}, 2},
      {"unreadable FEN", row("f", "not a fen", "e2e4") + "\n" + ok1, {1, 2, 1, 0, false}, 2},
      {"FEN without a king", row("k", "8/8/8/8/8/8/8/4K3 w - - 0 1", "e1e2") + "\n" + ok1, {1, 2, 1, 0, false}, 2},
      {"first move illegal", row("i", kStart, "e2e5 e7e5"), {1, 1, 0, 1, false}, 1},
      {"move not UCI", row("u", kStart, "e4 e5"), {1, 1, 0, 1, false}, 1},
      {"third of five moves illegal", row("t", kStart, "e2e4 e7e5 e1e3 b8c6 g1f3"), {1, 3, 0, 1, false}, 1},
      {"a line that is not UTF-8 is one skipped row", ok1 + "\nbad\xff,x,e2e4,1,1,1,1,t,u\n" + ok2,
       {2, 5, 1, 0, false}, 3},
      {"the same, as the first line", "PuzzleId\xff,x\n" + ok1, {1, 2, 1, 0, false}, 2},
      {"a line over the length bound is one skipped row",
       ok1 + "\n" + row("long", kStart, "e2e4", std::string(kMaxPuzzleLineBytes, 't')) + "\n" + ok2,
       {2, 5, 1, 0, false}, 3},
      {"the same, as the first and the last line",
       std::string(kMaxPuzzleLineBytes + 1, ',') + "\n" + ok1 + "\n" + std::string(700000, 'x'), {1, 2, 2, 0, false},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto db = testing::open_db(dir.file("p.zelk"));
    std::vector<uint32_t> calls;
    // Batches of one record: every case also crosses batch borders.
    auto stats = testing::import_puzzle_text(*db, c.text, 1, [&](uint32_t n) {
      calls.push_back(n);
      return true;
    });
    EXPECT_EQ(stats, c.stats);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.rows);
    // Nothing stored, nothing written: not even the id counter.
    if (c.stats.puzzles == 0) {
      EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId), std::nullopt);
    }
    EXPECT_TRUE(puzzles_consistent(*db));
  }
}

TEST(PuzzleImport, TruncatedPuzzlesAreIndexedUpToTheirLastPlayedMove) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("p.zelk"));
  auto stats = testing::import_puzzle_text(
      *db, row("i", kStart, "e2e5 e7e5") + "\n" + row("t", kStart, "e2e4 e7e5 e1e3 b8c6 g1f3") + "\n");
  EXPECT_EQ(stats, (PuzzleImportStats{2, 4, 0, 2, false}));
  // Both start at the start position; only the second reaches 1.e4 e5.
  EXPECT_EQ(testing::hash_values(*db, key_of(kStart)), (std::vector<uint64_t>{0, 65536}));
  EXPECT_EQ(testing::hash_values(*db, key_of("rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2")),
            std::vector<uint64_t>{65536 + 2});
  EXPECT_EQ(stored(*db, 1)->moves.size(), 5u);  // the record keeps its whole line
  EXPECT_TRUE(puzzles_consistent(*db));
}

TEST(PuzzleImport, IdsRunOnWithoutGapsAcrossBatchesAndImports) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("p.zelk"));
  std::vector<std::string> rows = testing::many_rows(7);
  rows.insert(rows.begin() + 3, row("bad", "not a fen", "e2e4"));
  const std::string text = testing::puzzle_csv(rows);
  EXPECT_EQ(testing::import_puzzle_text(*db, text, 3), (PuzzleImportStats{7, 21, 1, 0, false}));
  // Puzzles are never de-duplicated: the same file again adds new ids.
  EXPECT_EQ(testing::import_puzzle_text(*db, text, 0), (PuzzleImportStats{7, 21, 1, 0, false}));
  EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId), 14u);
  EXPECT_EQ(stored(*db, 3)->source_id, "g000003");
  EXPECT_EQ(stored(*db, 10)->source_id, "g000003");
  EXPECT_TRUE(puzzles_consistent(*db));
}

TEST(PuzzleImport, CommitPuzzleBatch) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("p.zelk"));
  {
    auto txn = store::DbInternals::store(*db).begin_write().value();
    txn.open_table(tables::kMeta).value().insert(meta_keys::kNextPuzzleId, 100).value();
    txn.commit().value();
  }
  const std::string same = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";
  std::vector<core::PuzzleMeta> batch = {
      *parse_puzzle_row(row("a", kStart, "e2e4 e7e5", "fork fork pin")),
      *parse_puzzle_row(row("bad", "x", "e2e4")),
      *parse_puzzle_row(row("b", same, "g1f3")),
  };
  uint32_t next = 100;
  PuzzleImportStats stats;
  ASSERT_TRUE(db->commit_puzzle_batch(batch, next, stats));
  EXPECT_EQ(next, 102u);
  EXPECT_EQ(stats, (PuzzleImportStats{2, 5, 1, 0, false}));
  EXPECT_EQ(stored(*db, 100)->source_id, "a");
  EXPECT_EQ(stored(*db, 101)->source_id, "b");
  // Two puzzles through one position: two values under its key.
  EXPECT_EQ(testing::hash_values(*db, key_of(same)), (std::vector<uint64_t>{100 * 65536 + 2, 101 * 65536}));
  // A theme listed twice: one index pair, counted twice.
  EXPECT_EQ(db->puzzle_candidates(PuzzleFilter{{"fork"}}).value(), std::vector<uint32_t>{100});
  auto catalogue = db->puzzle_theme_catalogue().value();
  EXPECT_EQ(catalogue[0], (ThemeFacet{"fork", 2}));

  // A batch of rows that all fail to replay still commits its counter.
  std::vector<core::PuzzleMeta> all_bad = {*parse_puzzle_row(row("bad", "x", "e2e4"))};
  ASSERT_TRUE(db->commit_puzzle_batch(all_bad, next, stats));
  EXPECT_EQ(next, 102u);
  EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId), 102u);
  EXPECT_TRUE(puzzles_consistent(*db));
}

// Records handed in as PuzzleMeta and rows read by the import are stored
// alike.
TEST(PuzzleImport, BatchOfRecordsStoresWhatTheImportStores) {
  std::vector<std::string> rows = testing::kPuzzleRows;
  rows.push_back(row("bad", "no fen", "e2e4"));
  rows.push_back(row("cut", kStart, "e2e4 e7e5 e1e3", "short short"));
  testing::TempDir dir;
  auto imported = testing::open_db(dir.file("a.zelk"));
  testing::import_puzzle_text(*imported, testing::puzzle_csv(rows));
  auto committed = testing::open_db(dir.file("b.zelk"));
  std::vector<core::PuzzleMeta> batch;
  for (const std::string& r : rows) batch.push_back(*parse_puzzle_row(r));
  uint32_t next = 0;
  PuzzleImportStats stats;
  ASSERT_TRUE(committed->commit_puzzle_batch(batch, next, stats));
  EXPECT_EQ(testing::puzzle_tables(*committed), testing::puzzle_tables(*imported));
  EXPECT_TRUE(puzzles_consistent(*committed));
}

TEST(PuzzleImport, ProgressAndCancel) {
  struct Case {
    std::string name;
    size_t rows;
    uint32_t batch;
    uint32_t cancel_at;  // the progress report answered with "stop"; 0: never
    PuzzleImportStats stats;
    std::vector<uint32_t> calls;
  };
  const Case cases[] = {
      {"reports every 500 rows and once at the end", 1200, 300, 0, {1200, 3600, 0, 0, false}, {500, 1000, 1200}},
      {"a cancel before row 500 stores nothing", 800, kPuzzleBatchSize, 500, {0, 0, 0, 0, true}, {500}},
      {"fewer than 500 rows never see the cancel", 499, kPuzzleBatchSize, 500, {499, 1497, 0, 0, false}, {499}},
      // Row 1000 fills the second batch, but the cancel test comes first.
      {"a cancel on a full batch drops it", 1500, 500, 1000, {500, 1500, 0, 0, true}, {500, 1000}},
      {"a cancel keeps committed batches", 1500, 400, 1000, {800, 2400, 0, 0, true}, {500, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto db = testing::open_db(dir.file("p.zelk"));
    std::vector<uint32_t> calls;
    auto stats = testing::import_puzzle_text(*db, testing::puzzle_csv(testing::many_rows(c.rows)), c.batch,
                                             [&](uint32_t n) {
                                               calls.push_back(n);
                                               return n != c.cancel_at;
                                             });
    EXPECT_EQ(stats, c.stats);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId).value_or(0), c.stats.puzzles);
    EXPECT_TRUE(puzzles_consistent(*db));
  }
}

// With the job's batch of 20,000 records, rows are reported every 500 while
// a batch fills. The stream is held after row 1,750 until the report of row
// 1,500 has come, which a report made only once the batch is full would
// never let through. A cancel asked for just after a report is seen at the
// next one, 500 rows later: in the first batch nothing is stored, in the
// second the first batch stays.
TEST(PuzzleImport, ReportsEvery500RowsWhileTheBatchFills) {
  constexpr uint32_t kRows = 45000;
  const std::string text = testing::puzzle_csv(testing::many_rows(kRows));
  size_t gate = 0;  // where data row 1,751 begins, after the header and 1,750 rows
  for (int line = 0; line < 1751; ++line) gate = text.find('\n', gate) + 1;
  struct Case {
    const char* name;
    uint32_t cancel_after;  // the report after which the user cancels; 0: never
    uint32_t last_report;   // the last report of a multiple of 500
    uint32_t stored;
  };
  const Case cases[] = {
      {"no cancel", 0, kRows, kRows},
      {"a cancel at row 1,500 of the first batch", 1500, 2000, 0},
      {"a cancel at row 25,000 of the second batch", 25000, 25500, kPuzzleBatchSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto db = testing::open_db(dir.file("p.zelk"));
    testing::GatedSource source(text, gate);
    testing::WatchingUser user(source, c.cancel_after);
    auto stats = db->import_puzzles_batched(source, kPuzzleBatchSize, user.callback());
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(user.reports(), user.expected(c.last_report, kRows));
    EXPECT_EQ(*stats, (PuzzleImportStats{c.stored, 3 * uint64_t{c.stored}, 0, 0, c.cancel_after != 0}));
    EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId).value_or(0), c.stored);
    EXPECT_TRUE(puzzles_consistent(*db));
  }
}

// The job's run over files: the same rows in every compression and line
// ending give the same statistics and the same tables.
TEST(PuzzleImport, SameRowsInEveryFormGiveTheSameFile) {
  std::vector<std::string> rows = testing::kPuzzleRows;
  for (const std::string& r : testing::many_rows(600)) rows.push_back(r);
  rows.push_back(row("bad", "no fen", "e2e4"));
  rows.push_back(row("cut", kStart, "e2e4 e7e5 e1e3"));
  const std::string text = testing::puzzle_csv(rows);
  const std::string crlf = testing::puzzle_csv(rows, "\r\n");
  const size_t half = text.find('\n', text.size() / 2) + 1;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", text},
      {"\\r\\n", crlf},
      {"gzip", testing::gzip(text)},
      {"two gzip members", testing::gzip(text.substr(0, half)) + testing::gzip(text.substr(half))},
      {"zstd", testing::zstd(crlf)},
      {"three zstd frames", testing::zstd(text.substr(0, 100)) + testing::zstd(text.substr(100, half)) +
                                testing::zstd(text.substr(100 + half))},
      {"zstd behind a skippable frame", testing::zstd_skippable(3, "meta") + testing::zstd(text)},
  };
  std::optional<std::vector<std::string>> first_tables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_file(dir.file("in"), c.bytes);
    EXPECT_EQ(count_puzzle_csv_lines(dir.file("in")).value(), rows.size() + 1);
    auto db = testing::open_db(dir.file("p.zelk"));
    std::atomic<uint64_t> parsed{0};
    std::atomic<bool> cancel{false};
    auto stats = run_puzzle_import(*db, dir.file("in"), parsed, cancel);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(*stats, (PuzzleImportStats{6 + 600 + 1, 28 + 1800 + 3, 1, 1, false}));
    EXPECT_EQ(parsed.load(), rows.size());
    EXPECT_TRUE(puzzles_consistent(*db));
    auto tables = testing::puzzle_tables(*db);
    if (!first_tables) first_tables = tables;
    else EXPECT_EQ(tables, *first_tables);
  }
}

// A damaged end of a compressed file: the batches before it stay, and the
// job's error says how many puzzles they hold.
TEST(PuzzleImport, DamagedTailKeepsCommittedBatches) {
  const std::string text = testing::puzzle_csv(testing::many_rows(kPuzzleBatchSize + 5000));
  const std::string zs = testing::zstd(text);
  const std::string gz = testing::gzip(text);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error_start;
  };
  const Case cases[] = {
      {"zstd cut short", zs.substr(0, zs.size() - 64), "zstd: "},
      {"gzip cut short", gz.substr(0, gz.size() - 64), "gzip: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_file(dir.file("in"), c.bytes);
    auto db = testing::open_db(dir.file("p.zelk"));
    std::atomic<uint64_t> parsed{0};
    std::atomic<bool> cancel{false};
    PuzzleImportTrace trace;
    auto stats = run_puzzle_import(*db, dir.file("in"), parsed, cancel, &trace);
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().starts_with(c.error_start)) << stats.error();
    EXPECT_TRUE(stats.error().ends_with(fmt::format(" ({} puzzels al opgeslagen)", kPuzzleBatchSize))) << stats.error();
    EXPECT_EQ(trace.committed.puzzles, kPuzzleBatchSize);
    EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId), kPuzzleBatchSize);
    EXPECT_TRUE(puzzles_consistent(*db));
  }

  // Damage before the first batch is committed: the error alone.
  testing::TempDir dir;
  testing::write_file(dir.file("in"), zs.substr(0, 1000));
  auto db = testing::open_db(dir.file("p.zelk"));
  std::atomic<uint64_t> parsed{0};
  std::atomic<bool> cancel{false};
  auto stats = run_puzzle_import(*db, dir.file("in"), parsed, cancel);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), "zstd: unexpected end of file");
  EXPECT_EQ(run_puzzle_import(*db, dir.file("missing"), parsed, cancel).error(), "No such file or directory");
  EXPECT_EQ(meta_value(*db, meta_keys::kNextPuzzleId), std::nullopt);
  EXPECT_TRUE(puzzles_consistent(*db));
}

// The puzzle check on a read-only open reads the file as it is, filters
// included. A file whose flag says its filter tables are not built yet
// (an older file: its next writing open builds them) is checked without
// them and says so; a file whose flag says they are built and that lacks
// them has them compared, and fails. Neither file changes.
TEST(PuzzleImport, ReadOnlyCheckLeavesOutFiltersNotYetBuilt) {
  struct Case {
    uint64_t flag;
    bool clean;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    testing::TempDir dir;
    const std::string path = dir.file("p.zelk");
    { EXPECT_EQ(testing::import_puzzle_text(*testing::open_db(path), testing::puzzle_csv()).puzzles, 6u); }
    {
      auto store = zelk::Database::builder().open(path).value();
      auto txn = store->begin_write().value();
      EXPECT_TRUE(txn.delete_table(tables::kPuzzleByRating).value());
      EXPECT_TRUE(txn.delete_multimap_table(tables::kPuzzleByTheme).value());
      EXPECT_TRUE(txn.delete_table(tables::kPuzzleThemeCounts).value());
      txn.open_table(tables::kMeta).value().insert(meta_keys::kPuzzleFiltersBuilt, c.flag).value();
      txn.commit().value();
    }
    const std::string before = test_support::read_file(path);

    auto db = Db::open_read_only(path);
    ASSERT_TRUE(db) << db.error().to_string();
    const PuzzleCheckReport report = check_puzzles(**db).value();
    EXPECT_EQ(report.puzzles, 6u);
    EXPECT_EQ(report.filters_built, c.flag == 1);
    EXPECT_EQ(report.clean(), c.clean) << fmt::format("{}", fmt::join(report.problems, "\n"));
    db->reset();
    EXPECT_TRUE(test_support::read_file(path) == before) << "the file changed";
  }
}

TEST(PuzzleImport, StatisticsAsJson) {
  EXPECT_EQ(to_json(PuzzleImportStats{3, 12, 1, 2, true}).dump(),
            R"({"cancelled":true,"positions_indexed":12,"puzzles":3,"skipped":1,"truncated":2})");
}

}  // namespace
}  // namespace store
