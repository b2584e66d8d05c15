// The PGN import job: targets (the active database, a named one, a new
// one), its result and progress, cancel with and without discarding the
// target, a target renamed or replaced during the import, the input file
// (deleted only when owned), failures, and the slot that stays taken until
// the job has finished.
//
// Where a test must act while the job runs, it holds the target store's
// write lock: the job cannot commit its first batch before the test lets
// go, so "during the import" is certain, not a matter of timing.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pgn/tokenizer.h"
#include "pgn_fixtures.h"
#include "routes_fixture.h"
#include "server/import_job.h"
#include "support/db_internals.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::GamesFixture;
using testing::json;
using testing::kPatience;
using testing::StateFixture;

// `n` short games.
std::string games(int n) {
  std::string pgn;
  for (int i = 0; i < n; ++i) pgn += "[Event \"E\"]\n[White \"W" + std::to_string(i) + "\"]\n\n1. e4 e5 2. Nf3 *\n\n";
  return pgn;
}

// A PGN file of ours (owned) holding `text`.
PgnFile owned_file(std::string_view text) {
  auto made = create_temp_pgn();
  EXPECT_TRUE(made.has_value());
  EXPECT_EQ(::write(made->fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(made->fd);
  return made->file;
}

// Starts an import as a starter does: claim, reset, count, spawn.
template <class Fixture>
void start_import(Fixture& s, PgnFile file, ImportTarget target, uint32_t batch = kImportBatchGames,
                  bool cancel_first = false) {
  auto claim = claim_job(s.state->import, kImportRunning);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  claim->record().reset();
  claim->record().total.store(count_pgn_file(file.path).value_or(0));
  if (cancel_first) claim->record().cancel.store(true);
  spawn_import_job(s.state, *std::move(claim), std::move(file), std::move(target.db), std::move(target.name),
                   target.was_empty, batch);
}

// True once the record has counted `n` games, false when the job ends
// first or the patience runs out. It spins rather than sleeps: the caller
// means to act before the job counts much further.
bool counted(const ImportProgress& record, uint64_t n) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (record.parsed.load() < n) {
    if (record.done.load() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class Fixture>
json finished_progress(Fixture& s) {
  EXPECT_TRUE(s.state->jobs.wait_idle(kPatience));
  return s.ok("GET", "/api/import/progress");
}

template <class Fixture>
ImportTarget target(Fixture& s, std::optional<std::string> name, bool create) {
  auto t = resolve_import_target(*s.state, name, create);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t ? *std::move(t) : ImportTarget{};
}

TEST(ImportJob, IntoANewCollection) {
  StateFixture s;
  const PgnFile file = owned_file(games(1234));
  ImportTarget t = target(s, " Nieuw! ", true);
  EXPECT_EQ(t.name, "Nieuw_");
  EXPECT_TRUE(t.was_empty);
  start_import(s, file, std::move(t));
  EXPECT_EQ(finished_progress(s).dump(),
            R"({"dl_total":0,"done":true,"downloaded":0,"error":null,"parsed":1234,"phase":"idle",)"
            R"("result":{"cancelled":false,"discarded":false,"games":1234,"new_positions":3,"occurrences":3702,)"
            R"("partly_indexed_games":0,"truncated_games":0},"running":false,"total":1234})");
  EXPECT_FALSE(fs::exists(file.path));
  EXPECT_FALSE(fs::exists(fs::path(file.path).parent_path()));
  // The collection is known and listed; the active database did not change.
  EXPECT_EQ(s.ok("GET", "/api/databases")["databases"], json::array({"Nieuw_", "chess"}));
  EXPECT_EQ(s.ok("GET", "/api/databases")["active"], "chess");
  EXPECT_EQ(s.state->dbs.lock()->get("Nieuw_").value()->stats()->games, 1234u);
}

// Its result keeps apart what it could not store and what it stored whole
// but cannot find in full: a game the reader cut is counted as truncated;
// a main line longer than the position index reaches is stored whole and
// counted as partly indexed (it was counted as truncated, and a save of such
// a game then said that not all its moves could be kept).
TEST(ImportJob, ALongMainLineIsPartlyIndexedNotTruncated) {
  StateFixture s;
  std::string text = "[White \"Knights\"]\n\n";
  for (int move = 1; move <= 70000 / 2; ++move) text += move % 2 ? "Nf3 Nf6 " : "Ng1 Ng8 ";
  text += "e4 *\n\n[White \"Cut\"]\n\n1. e4 {" + std::string(pgn::kMaxTextBytes + 1, 'x') + "} e5 *\n";
  start_import(s, owned_file(text), target(s, std::nullopt, false));
  const json result = finished_progress(s)["result"];
  EXPECT_EQ(result["games"], 2);
  EXPECT_EQ(result["truncated_games"], 1);
  EXPECT_EQ(result["partly_indexed_games"], 1);
  EXPECT_EQ(s.state->db()->game(0).value()->second.size(), 70001u);
}

TEST(ImportJob, TargetsByName) {
  GamesFixture s;
  s.ok("POST", "/api/databases/create", json{{"name", "bestaand"}});
  s.ok("POST", "/api/databases/select", json{{"name", "chess"}});

  ImportTarget active = target(s, std::nullopt, false);
  EXPECT_EQ(active.name, "chess");
  EXPECT_EQ(active.db.handle(), s.state->db());
  EXPECT_FALSE(active.was_empty);
  EXPECT_EQ(target(s, "", true).name, "chess");  // an empty name is no name, also with create

  ImportTarget named = target(s, "bestaand", false);
  EXPECT_EQ(named.name, "bestaand");
  EXPECT_TRUE(named.was_empty);

  // Refusals come from the manager; nothing is created by a lookup.
  EXPECT_EQ(resolve_import_target(*s.state, "bestaand", true).error(), "database bestaat al");
  EXPECT_EQ(resolve_import_target(*s.state, "nergens", false).error(), "database bestaat niet");
  EXPECT_EQ(resolve_import_target(*s.state, "???", false).error(), "database bestaat niet");
  EXPECT_EQ(resolve_import_target(*s.state, " ", true).error(), "ongeldige naam");
  EXPECT_FALSE(fs::exists(s.collections / "nergens.zelk"));
}

// A cancel asked for before the first 500 games are read: nothing is
// committed. A target that held no games is deleted again, unless it is
// the main database; a target that held games keeps them.
TEST(ImportJob, CancelDiscardsOnlyATargetThatWasEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
    bool create;
    bool main_has_games;
    bool discarded;
  } cases[] = {
      {"new collection", "nieuw", true, true, true},
      {"empty main database", std::nullopt, false, false, false},
      {"main database with games", std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture s;
    if (c.main_has_games) store::testing::import_text(*s.state->db(), std::string(testing::kGamesPgn));
    start_import(s, owned_file(games(1200)), target(s, c.target, c.create), kImportBatchGames, true);
    const json progress = finished_progress(s);
    EXPECT_EQ(progress["result"], json({{"cancelled", true}, {"discarded", c.discarded}, {"games", 0},
                                        {"new_positions", 0}, {"occurrences", 0}, {"partly_indexed_games", 0},
                                        {"truncated_games", 0}}));
    EXPECT_EQ(progress["parsed"], 0);
    EXPECT_EQ(progress["error"], nullptr);
    if (c.create) {
      EXPECT_EQ(s.ok("GET", "/api/databases")["databases"], json::array({"chess"}));
      EXPECT_FALSE(fs::exists(s.collections / "nieuw.zelk"));
    }
    EXPECT_TRUE(fs::exists(s.main));
    EXPECT_EQ(s.ok("GET", "/api/stats")["games"], c.main_has_games ? 4 : 0);
  }
}

// With the job's batch of 50,000 games the record's count moves while the
// first batch fills: a cancel asked once it has passed 1,500 stops the
// import before its first commit, and the main database keeps the games it
// held, no more. (A count that moved only once the batch was full would
// let the cancel in only after 50,000 games, which are then committed.)
TEST(ImportJob, ACancelWhileTheFirstBatchFillsStoresNothing) {
  StateFixture s;
  store::testing::import_text(*s.state->db(), std::string(testing::kGamesPgn));
  start_import(s, owned_file(games(120000)), target(s, std::nullopt, false));
  EXPECT_TRUE(counted(s.state->import, 1500));
  s.state->import.cancel.store(true);
  const json progress = finished_progress(s);
  EXPECT_EQ(progress["result"], json({{"cancelled", true}, {"discarded", false}, {"games", 0}, {"new_positions", 0},
                                      {"occurrences", 0}, {"partly_indexed_games", 0}, {"truncated_games", 0}}));
  EXPECT_EQ(progress["total"], 120000);
  EXPECT_EQ(s.ok("GET", "/api/stats")["games"], 4);
}

// A cancel after the first batch was committed: a target that held games
// keeps the batch; a new one goes, batch and all.
TEST(ImportJob, CancelAfterACommittedBatch) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "new collection" : "collection with games");
    StateFixture s;
    s.ok("POST", "/api/databases/create", json{{"name", "oud"}});
    s.ok("POST", "/api/databases/select", json{{"name", "chess"}});
    if (!fresh) store::testing::import_text(*s.state->dbs.lock()->get("oud").value(), games(3));
    ImportTarget t = fresh ? target(s, "nieuw", true) : target(s, "oud", false);
    std::shared_ptr<store::Db> db = t.db.handle();
    auto writer = store::DbInternals::hold_writer(*db);
    start_import(s, owned_file(games(2600)), std::move(t), 1000);
    // The first batch's write waits for the test's; meanwhile the second
    // batch is read, and reading stops there until the first is written.
    // Cancel once both are read: the cancel is seen at game 2,500, after
    // both batches are written.
    ASSERT_TRUE(counted(s.state->import, 2000));
    s.state->import.cancel.store(true);
    (void)writer->abort();
    writer.reset();
    const json result = finished_progress(s)["result"];
    EXPECT_EQ(result["cancelled"], true);
    EXPECT_EQ(result["discarded"], fresh);
    EXPECT_EQ(result["games"], fresh ? 0 : 2000);
    if (fresh) {
      EXPECT_FALSE(fs::exists(s.collections / "nieuw.zelk"));
    } else {
      EXPECT_EQ(s.state->dbs.lock()->get("oud").value()->stats()->games, 2003u);
    }
  }
}

// The user renames the new collection, or deletes it and makes another of
// the same name, while the import runs: the cancelled import deletes
// neither; the name no longer names its database.
TEST(ImportJob, ATargetRenamedOrReplacedDuringTheImportIsNotDiscarded) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "renamed");
    StateFixture s;
    ImportTarget t = target(s, "nieuw", true);
    std::shared_ptr<store::Db> db = t.db.handle();
    auto writer = store::DbInternals::hold_writer(*db);
    // 2,600 games: while the test holds the write, the job reads no
    // further than the second batch, so it still asks about the cancel at
    // game 2,500 (the last call, at the end, is not asked).
    start_import(s, owned_file(games(2600)), std::move(t), 1000);
    if (replace) {
      EXPECT_EQ(s.ok("POST", "/api/databases/delete", json{{"name", "nieuw"}}), json({{"active", "chess"}}));
      EXPECT_EQ(s.ok("POST", "/api/databases/create", json{{"name", "nieuw"}}), json({{"active", "nieuw"}}));
    } else {
      EXPECT_EQ(s.ok("POST", "/api/databases/rename", json{{"name", "nieuw"}, {"to", "bewaard"}}),
                json({{"name", "bewaard"}}));
    }
    // Whether the job sees the cancel before or after its first batch, it
    // decides about discarding only now.
    s.state->import.cancel.store(true);
    (void)writer->abort();
    writer.reset();
    const json result = finished_progress(s)["result"];
    EXPECT_EQ(result["cancelled"], true);
    EXPECT_EQ(result["discarded"], false);
    if (replace) {
      EXPECT_TRUE(fs::exists(s.collections / "nieuw.zelk"));
      EXPECT_EQ(s.ok("GET", "/api/databases")["active"], "nieuw");
    } else {
      EXPECT_TRUE(fs::exists(s.collections / "bewaard.zelk"));
      EXPECT_EQ(s.ok("GET", "/api/databases")["databases"], json::array({"bewaard", "chess"}));
    }
  }
}

// The job deletes its input only when it owns it, whatever the outcome.
TEST(ImportJob, OnlyAnOwnedInputFileIsRemoved) {
  StateFixture s;
  const fs::path user_file = s.root / "mijn partijen.pgn";
  testing::write_file(user_file, games(3));
  start_import(s, PgnFile{user_file.string(), false}, target(s, std::nullopt, false));
  EXPECT_EQ(finished_progress(s)["result"]["games"], 3);
  EXPECT_TRUE(fs::exists(user_file));

  // A corrupt gzip file fails the import after what was read; ours goes.
  std::string gz;
  testing::write_gz(s.root / "ok.gz", {games(2)});
  gz = testing::read_file(s.root / "ok.gz");
  gz.resize(gz.size() - 12);
  const PgnFile broken = owned_file(gz);
  start_import(s, broken, target(s, std::nullopt, false));
  const json failed = finished_progress(s);
  EXPECT_EQ(failed["result"], nullptr);
  EXPECT_NE(failed["error"], nullptr);
  EXPECT_EQ(failed["done"], true);
  EXPECT_FALSE(fs::exists(broken.path));

  // A file gone before the job starts: the system's message.
  const PgnFile missing{(s.root / "weg.pgn").string(), true};
  start_import(s, missing, target(s, std::nullopt, false));
  EXPECT_EQ(finished_progress(s)["error"], "No such file or directory");
}

TEST(ImportJob, GzipAndEmptyFiles) {
  StateFixture s;
  testing::write_gz(s.root / "twee.pgn", {games(2), games(3)});  // two members: both are read
  start_import(s, PgnFile{(s.root / "twee.pgn").string(), false}, target(s, std::nullopt, false));
  json progress = finished_progress(s);
  EXPECT_EQ(progress["result"]["games"], 5);
  EXPECT_EQ(progress["total"], 5);

  start_import(s, owned_file(""), target(s, std::nullopt, false));
  progress = finished_progress(s);
  EXPECT_EQ(progress["result"]["games"], 0);
  EXPECT_EQ(progress["parsed"], 0);
  EXPECT_EQ(progress["result"]["cancelled"], false);
}

// A cancel only asks: the slot stays running, a new import is refused and
// the main database cannot be emptied until the job has finished.
TEST(ImportJob, TheSlotStaysTakenUntilTheJobHasFinished) {
  StateFixture s;
  std::shared_ptr<store::Db> db = s.state->db();
  auto writer = store::DbInternals::hold_writer(*db);
  // While the test holds the write, the job reads no further than its
  // second batch of 1,000, so it asks about the cancel at game 2,500 only
  // after the test lets go, whenever the cancel arrived.
  start_import(s, owned_file(games(2600)), target(s, std::nullopt, false), 1000);

  EXPECT_EQ(s.ok("POST", "/api/import/cancel"), json({{"cancelling", true}}));
  json progress = s.ok("GET", "/api/import/progress");
  EXPECT_EQ(progress["running"], true);
  EXPECT_EQ(progress["done"], false);
  EXPECT_EQ(claim_job(s.state->import, kImportRunning).error(), "er loopt al een import");
  EXPECT_EQ(s.failure("POST", "/api/databases/delete-main"), "de referentie-database is in gebruik door een lopende taak");

  (void)writer->abort();
  writer.reset();
  progress = finished_progress(s);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["result"]["cancelled"], true);
  EXPECT_EQ(s.ok("POST", "/api/databases/delete-main"), json({{"ok", true}}));
  EXPECT_TRUE(claim_job(s.state->import, kImportRunning).has_value());
}

// A small tmpfs mounted on a fresh folder for the test's life: a disk that
// fills up. Mounting needs root, as the test machine runs the tests; the
// test fails, not skips, without it.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    else ADD_FAILURE() << "mounting a tmpfs: " << std::strerror(errno) << " (the test needs root)";
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& root() const { return root_; }
  // Fills the disk with a file of its own until about `left` bytes are free.
  void fill_leaving(size_t left) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root_.c_str(), &st), 0);
    const size_t free = static_cast<size_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free, left);
    testing::write_file(root_ / "filler", std::string(free - left, 'f'));
  }
  // Takes that file away again.
  void make_room() { fs::remove(root_ / "filler"); }

 private:
  store::testing::TempDir dir_;
  fs::path root_ = dir_.file("");
  bool mounted_ = false;
};

// The shared state over a main database on a small disk.
struct FullDiskFixture {
  SmallDisk disk{size_t{16} << 20};
  runtime::Runtime rt;
  Shared state;

  FullDiskFixture() {
    if (!disk.mounted()) return;
    auto manager = DbManager::open_main(disk.root() / "chess.zelk", disk.root() / "chess.collections");
    if (!manager) {
      ADD_FAILURE() << manager.error();
      return;
    }
    state = make_app_state(*std::move(manager), engine::EngineState{{}, disk.root() / "engines.json", std::nullopt},
                           disk.root() / "chess.nets", rt.executor());
  }
  ~FullDiskFixture() {
    if (state) {
      EXPECT_TRUE(state->jobs.wait_idle(kPatience));
    }
  }
  json ok(const std::string& method, const std::string& path) {
    auto r = rt.block_on(dispatch(state, method, path, std::nullopt));
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << (r ? "" : r.error());
    return r ? r->value() : json();
  }
};

// An import onto a full disk ends with the job's error naming the cause in
// the system's words, not the store's "Previous I/O error"; once the job
// has ended the database is opened again, so with room on the disk it
// answers and imports again, holding the batches committed before the
// failure, without a restart.
TEST(ImportJob, AFullDiskIsNamedAndTheDatabaseWorksAgainOnceThereIsRoom) {
  FullDiskFixture s;
  ASSERT_TRUE(s.state);
  s.disk.fill_leaving(size_t{2} << 20);
  const uint32_t batch = 1000;
  start_import(s, owned_file(store::testing::random_games(8000, 56, 40)), target(s, std::nullopt, false), batch);
  json progress = finished_progress(s);
  EXPECT_EQ(progress["error"], "schrijven naar de database mislukt: No space left on device");
  EXPECT_EQ(progress["result"], nullptr);

  s.disk.make_room();
  const json stats = s.ok("GET", "/api/stats");
  ASSERT_TRUE(stats.is_object());
  const uint64_t kept = stats["games"].get<uint64_t>();
  EXPECT_LT(kept, 8000u);
  EXPECT_EQ(kept % batch, 0u) << "only whole batches stay";
  start_import(s, owned_file(games(10)), target(s, std::nullopt, false), batch);
  progress = finished_progress(s);
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["result"]["games"], 10);
  EXPECT_EQ(s.ok("GET", "/api/stats")["games"], kept + 10);
  EXPECT_TRUE(store::testing::consistent(*s.state->db()));
}

}  // namespace
}  // namespace server
