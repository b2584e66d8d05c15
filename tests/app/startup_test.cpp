// Start-up without the window: the data folder, the choice of the database
// file and of the pending PGN file, the merge of the older engine list, the
// engine shipped in the resource folder, the clean-up of what dead
// processes left in the temporary folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "engine/engine_list.h"
#include "net/fs_util.h"
#include "server/pgn_files.h"
#include "store/puzzle_job.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

TEST(PlanStart, WithNothingTheDataFolderIsMadeAndTheDefaultDatabaseChosen) {
  TempDir t;
  const StartPlan plan = plan_start({}, t / "home");
  EXPECT_TRUE(fs::is_directory(t / "home/marolin"));
  EXPECT_EQ(plan.paths.data_dir, t / "home/marolin");
  EXPECT_EQ(plan.paths.engines_path, t / "home/marolin/engines.json");
  EXPECT_EQ(plan.paths.nets_dir, t / "home/marolin/chess.nets");
  EXPECT_EQ(plan.db_path, t / "home/marolin/chess.zelk");
  EXPECT_EQ(plan.collections_path, t / "home/marolin/chess.collections");
  EXPECT_EQ(plan.pending_pgn, std::nullopt);
  EXPECT_FALSE(fs::exists(t / "home/marolin/engines.json"));  // the setup step writes no list
  EXPECT_FALSE(fs::exists(t / "home/marolin/chess.nets"));
}

TEST(PlanStart, DatabaseAndPendingFileFromTheArguments) {
  TempDir t;
  const std::string d = t.path().string();
  write_file(t / "file.PGN", "");
  write_file(t / "game.Pgn.GZ", "");
  write_file(t / "other.pgn", "");
  fs::create_directories(t / "x.pgn");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> db;  // none: the default
    std::optional<std::string> pending;
  } cases[] = {
      {{"--db", "/x/y.zelk", d + "/file.PGN"}, "/x/y.zelk", d + "/file.PGN"},
      {{d + "/game.Pgn.GZ"}, std::nullopt, d + "/game.Pgn.GZ"},
      {{d + "/missing.pgn.gz", d + "/other.pgn"}, std::nullopt, d + "/other.pgn"},
      {{d + "/x.pgn"}, std::nullopt, d + "/x.pgn"},  // a folder counts
      {{d + "/file.PGN.txt", d + "/other.pgnx"}, std::nullopt, std::nullopt},
      {{"--db"}, std::nullopt, std::nullopt},
      {{"--db", "--db", "x.zelk"}, "--db", std::nullopt},
      {{"--db=/a.zelk"}, std::nullopt, std::nullopt},
      {{"--db", "", "--db", "/b.zelk"}, "", std::nullopt},
      {{"-v", "--db", "-x"}, "-x", std::nullopt},
      // An argument that is not text is passed over, as if absent.
      {{"\xff\xfe.pgn", "--db", "\xc3", "/c.zelk", d + "/other.pgn"}, "/c.zelk", d + "/other.pgn"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const StartPlan plan = plan_start(c.args, t / "home");
    EXPECT_EQ(plan.db_path, c.db ? fs::path(*c.db) : t / "home/marolin/chess.zelk");
    EXPECT_EQ(plan.pending_pgn, c.pending);
  }
}

TEST(PlanStart, RememberedDatabase) {
  TempDir t;
  fs::create_directories(t / "data");
  struct Case {
    std::string selected;
    std::optional<fs::path> db;  // none: the default
  } cases[] = {
      {"  " + (t / "data/my.zelk").string() + " \n", t / "data/my.zelk"},  // need not exist
      {"\u3000" + (t / "data/wide.zelk").string() + "\u2029", t / "data/wide.zelk"},  // Unicode white space
      {"my.zelk", std::nullopt},                                    // a bare name has no folder
      {(t / "missing/dir/a.zelk").string(), std::nullopt},
      {"   \n", std::nullopt},
      {"\xff" + (t / "data/bad.zelk").string(), std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    write_file(t / "data/selected_db", c.selected);
    EXPECT_EQ(plan_start({}, t / "home", t / "data").db_path, c.db.value_or(t / "data/chess.zelk"));
  }
  // --db wins over the remembered file.
  write_file(t / "data/selected_db", (t / "data/my.zelk").string());
  EXPECT_EQ(plan_start({"--db", "/z.zelk"}, t / "home", t / "data").db_path, "/z.zelk");
  // A relative path with a folder part is taken relative to the current folder.
  const auto before = fs::current_path();
  fs::current_path(t.path());
  write_file(t / "data/selected_db", "data/rel.zelk");
  EXPECT_EQ(plan_start({}, t / "home", t / "data").db_path, "data/rel.zelk");
  fs::current_path(before);
}

TEST(PlanStart, CollectionsPath) {
  struct Case {
    const char* db;
    const char* collections;
  } cases[] = {
      {"/home/u/marolin/chess.zelk", "/home/u/marolin/chess.collections"},
      {"games", "games.collections"},
      {"/d/a.b.zelk", "/d/a.b.collections"},
      {"/d/.hidden", "/d/.hidden.collections"},
      {"/d.x/games", "/d.x/games.collections"},
  };
  for (const auto& c : cases) EXPECT_EQ(collections_path_for(c.db), fs::path(c.collections)) << c.db;
}

TEST(PlanStart, OlderEngineListIsMergedOnce) {
  TempDir t;
  using engine::EngineConfig;
  const fs::path legacy = t / "home/.config/marolin/engines.json";
  const fs::path current = t / "home/marolin/engines.json";
  write_file(legacy, engine::engine_list_text({{"A", "/bin/sf", {{"Hash", "64"}}}, {"B", "/bin/sf", {}},
                                               {"C", "/bin/lc0", {}}}));
  write_file(current, engine::engine_list_text({{"X", "/bin/lc0", {}}}));
  plan_start({}, t / "home");
  EXPECT_EQ(engine::load_engine_configs(current),
            (std::vector<EngineConfig>{{"X", "/bin/lc0", {}}, {"A", "/bin/sf", {{"Hash", "64"}}}}));

  // The next start appends nothing and so writes nothing: a list written in
  // another layout stays byte for byte.
  const std::string compact = R"([{"name":"X","path":"/bin/lc0"},{"name":"A","path":"/bin/sf"}])";
  write_file(current, compact);
  plan_start({}, t / "home");
  EXPECT_EQ(read_file(current), compact);

  // An unreadable current list counts as empty and is replaced (its bytes kept aside).
  write_file(current, "{not a list");
  plan_start({}, t / "home");
  EXPECT_EQ(engine::load_engine_configs(current).size(), 2u);
  EXPECT_EQ(read_file(t / "home/marolin/engines.json.bak"), "{not a list");

  // Without an older list nothing is created.
  TempDir u;
  plan_start({}, u / "home");
  EXPECT_FALSE(fs::exists(u / "home/marolin/engines.json"));
}

// The engine shipped in the resource folder.
class Bundled : public ::testing::Test {
 protected:
  Bundled() { fs::create_directories(t / "data"); }  // made by the setup step
  fs::path shipped() const { return t / "res/engines/stockfish"; }
  fs::path list() const { return t / "data/engines.json"; }
  Host host() const {
    Host h;
    h.resource_dir = [dir = t / "res"] { return std::optional<fs::path>(dir); };
    return h;
  }
  void ship(mode_t mode = 0755) {
    write_file(shipped(), "#!/bin/sh\n");
    ::chmod(shipped().c_str(), mode);
  }
  mode_t mode() const {
    struct stat st {};
    ::stat(shipped().c_str(), &st);
    return st.st_mode & 07777;
  }
  TempDir t;
};

TEST_F(Bundled, ListedOnceWhenNoStockfishThatExistsIsListed) {
  ship();
  ensure_bundled_stockfish(host(), list());
  EXPECT_EQ(read_file(list()), engine::engine_list_text({{"Stockfish", shipped().string(), {}}}));
  // The next start writes nothing.
  const std::string compact = R"([{"name":"Stockfish","path":")" + shipped().string() + R"("}])";
  write_file(list(), compact);
  ensure_bundled_stockfish(host(), list());
  EXPECT_EQ(read_file(list()), compact);
}

TEST_F(Bundled, WhatCountsAsAStockfishAlreadyListed) {
  ship();
  write_file(t / "bin/stockfish", "");
  write_file(t / "bin/engine-x", "");
  const std::string sf = (t / "bin/stockfish").string();
  const std::string other = (t / "bin/engine-x").string();
  struct Case {
    engine::EngineConfig entry;
    bool appended;
  } cases[] = {
      {{"Stockfish 16", (t / "gone/stockfish").string(), {}}, true},  // its path does not exist
      {{"sf", sf, {}}, false},                                      // the file stem names it
      {{"my STOCKFISH build", other, {}}, false},                   // the name does
      {{"Komodo", other, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    write_file(list(), engine::engine_list_text({c.entry}));
    ensure_bundled_stockfish(host(), list());
    auto after = engine::load_engine_configs(list());
    ASSERT_EQ(after.size(), c.appended ? 2u : 1u);
    if (c.appended) {
      EXPECT_EQ(after[1], (engine::EngineConfig{"Stockfish", shipped().string(), {}}));
    }
  }
}

TEST_F(Bundled, ExecuteBitsAndFailures) {
  ship(0644);
  ensure_bundled_stockfish(host(), list());
  EXPECT_EQ(mode(), 0755u);
  ::chmod(shipped().c_str(), 0700);
  ensure_bundled_stockfish(host(), list());
  EXPECT_EQ(mode(), 0700u);

  // An invalid list is replaced by one holding only the shipped engine.
  write_file(list(), "[{\"name\": 1}]");
  ensure_bundled_stockfish(host(), list());
  EXPECT_EQ(engine::load_engine_configs(list()),
            (std::vector<engine::EngineConfig>{{"Stockfish", shipped().string(), {}}}));

  // No resource folder, or no shipped file (a folder in its place): nothing happens.
  fs::remove(list());
  ensure_bundled_stockfish(Host{}, list());
  fs::remove(shipped());
  fs::create_directories(shipped());
  ensure_bundled_stockfish(host(), list());
  EXPECT_FALSE(fs::exists(list()));
}

// The system's temporary folder, moved into a test's own folder while the
// value lives.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& folder) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    fs::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolder() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

 private:
  std::optional<std::string> old_;
};

// A child process that runs until it is dropped.
class LiveProcess {
 public:
  LiveProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// One entry planted in the temporary folder: a folder with its mode and the
// files in it ("name" a file, "name/" a folder, "name@" a link to a folder
// elsewhere), or a loose file.
struct Planted {
  std::string name;
  bool folder = true;
  mode_t mode = 0700;
  std::vector<std::string> inside;
  bool removed = false;
};

void plant(const fs::path& tmp, const fs::path& elsewhere, const Planted& p) {
  if (!p.folder) {
    write_file(tmp / p.name, "[Event \"eigen\"]\n*\n");
    return;
  }
  fs::create_directories(tmp / p.name);
  for (const std::string& entry : p.inside) {
    if (entry.ends_with("/")) fs::create_directories(tmp / p.name / entry);
    else if (entry.ends_with("@")) fs::create_directory_symlink(elsewhere, tmp / p.name / entry.substr(0, entry.size() - 1));
    else write_file(tmp / p.name / entry, "[Event \"kopie\"]\n*\n");
  }
  ASSERT_EQ(::chmod((tmp / p.name).c_str(), p.mode), 0);
}

// A start removes the private folders that dead processes of ours left in
// the temporary folder, holding only what such a process writes there; it
// leaves everything else: the user's own files and folders that merely
// look alike, loose files, a folder of ours with anything else in it or of
// another mode, links, and what live processes (this one too) have there.
TEST(Start, RemovesOnlyTheFoldersDeadProcessesOfOursLeft) {
  TempDir t;
  const fs::path tmp = t / "tmp";
  TemporaryFolder moved(tmp);
  LiveProcess live;
  ASSERT_GT(live.pid(), 0);
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(live.pid());
  const std::string self = std::to_string(::getpid());
  const fs::path elsewhere = t / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / ("marolin-" + dead + "-Q1w2E3.pgn"), "kept");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);

  const std::string ours = "marolin-" + dead + "-Q1w2E3.pgn";  // what an import of `dead` writes
  const std::vector<Planted> planted = {
      // A dead process's own folders: an import's or upload's, a download's
      // and a Chess.com import's, one killed before its file was made, and a
      // puzzle import's.
      {"marolin-" + dead + "-a1B2c3", true, 0700, {ours}, true},
      {"marolin-" + dead + "-k9L8m7", true, 0700,
       {"marolin-dl-" + dead + "-x1y2z3.pgn", "marolin-cc-" + dead + "-A1b2C3.pgn"}, true},
      {"marolin-" + dead + "-e4E5f6", true, 0700, {}, true},
      {"marolin-puzzles-" + dead + "-Zz9yX8", true, 0700, {"marolin-puzzles-" + dead + "-abc123.csv"}, true},
      // The user's own.
      {"marolin-2024-partijen.pgn", false, 0, {}},
      {"marolin-" + dead + "-partijen.pgn", false, 0, {}},
      {"marolin-" + dead + "-Q1w2E3.pgn", false, 0, {}},
      {"marolin-1999-archief", true, 0755, {"notitie.txt"}},
      {"marolin-" + dead + "-archief", true, 0700, {"notitie.txt"}},
      // Named as ours, but holding a foreign entry, or of another mode.
      {"marolin-" + dead + "-b1B2b3", true, 0700, {ours, "notitie.txt"}},
      {"marolin-" + dead + "-c1C2c3", true, 0755, {ours}},
      {"marolin-" + dead + "-d1D2d3", true, 0700, {ours, "nested/"}},
      {"marolin-" + dead + "-f1F2f3", true, 0700, {"marolin-" + alive + "-Q1w2E3.pgn"}},
      {"marolin-" + dead + "-g1G2g3", true, 0700, {ours + "@"}},
      {"marolin-puzzles-" + dead + "-h1H2h3", true, 0700, {ours}},
      // Other names.
      {"marolin-0" + dead + "-a1B2c3", true, 0700, {}},
      {"marolin-" + dead + "-a1B2c", true, 0700, {}},
      {"marolin-" + dead + "-a1B2c3d", true, 0700, {}},
      {"marolin-" + dead + "-a1B2c.", true, 0700, {}},
      {"marolin-x" + dead + "-a1B2c3", true, 0700, {}},
      {"Marolin-" + dead + "-a1B2c3", true, 0700, {}},
      // Of processes that run.
      {"marolin-" + alive + "-a1B2c3", true, 0700, {"marolin-" + alive + "-Q1w2E3.pgn"}},
      {"marolin-puzzles-" + alive + "-Zz9yX8", true, 0700, {"marolin-puzzles-" + alive + "-abc123.csv"}},
      {"marolin-" + self + "-a1B2c3", true, 0700, {"marolin-" + self + "-Q1w2E3.pgn"}},
  };
  for (const Planted& p : planted) plant(tmp, elsewhere, p);
  // A link named as our folder, to a folder that looks like one.
  const std::string link = "marolin-" + dead + "-l1L2l3";
  fs::create_directory_symlink(elsewhere, tmp / link);

  Program program;
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp / p.name)), !p.removed);
    if (p.removed) continue;
    for (const std::string& entry : p.inside) {
      const std::string name = entry.ends_with("@") ? entry.substr(0, entry.size() - 1) : entry;
      EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / p.name / name))) << name;
    }
  }
  EXPECT_TRUE(fs::is_symlink(tmp / link));
  EXPECT_EQ(read_file(elsewhere / ("marolin-" + dead + "-Q1w2E3.pgn")), "kept");
}

// Every private folder the program makes, made by the program's own code in
// a process that is then killed, is removed by the next start: the names
// the clean-up knows are the names the program gives.
TEST(Start, RemovesEveryKindOfFolderTheProgramMakes) {
  TempDir t;
  const fs::path tmp = t / "tmp";
  TemporaryFolder moved(tmp);
  write_file(t / "puzzles.csv", "PuzzleId,FEN,Moves\n");
  int made[2];
  ASSERT_EQ(::pipe(made), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The import of a text or file, an address, a Chess.com player, and a
    // puzzle file; then killed: nothing of it is cleaned up.
    auto text = server::create_temp_pgn();
    auto address = net::create_temp_file("dl", ".pgn");
    auto chesscom = net::create_temp_file("cc", ".pgn");
    auto puzzles = store::PuzzleFileCopy::make((t / "puzzles.csv").string());
    const char done = text && address && chesscom && puzzles ? 1 : 0;
    [[maybe_unused]] ssize_t n = ::write(made[1], &done, 1);
    for (;;) ::pause();
  }
  ::close(made[1]);
  char done = 0;
  const bool reported = ::read(made[0], &done, 1) == 1;
  ::close(made[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(reported && done == 1) << "the child could not make its temporaries";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 3u) << "an import's folder (shared by the address and Chess.com imports) and a puzzle import's";

  Program program;
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(tmp / name)) << name;
}

// Another user's temporaries stay, even of a process that has ended: a
// folder of theirs, and a folder of ours with their file in it.
TEST(Start, LeavesAnotherUsersTemporaries) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  TempDir t;
  const fs::path tmp = t / "tmp";
  TemporaryFolder moved(tmp);
  const std::string dead = std::to_string(dead_pid());
  const std::string theirs = "marolin-" + dead + "-a1B2c3";
  const std::string shared = "marolin-" + dead + "-b1B2c3";
  const std::string file = "marolin-" + dead + "-Q1w2E3.pgn";
  for (const std::string& folder : {theirs, shared}) {
    fs::create_directories(tmp / folder);
    write_file(tmp / folder / file, "x");
    ASSERT_EQ(::chmod((tmp / folder).c_str(), 0700), 0);
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown((tmp / theirs).c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((tmp / theirs / file).c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((tmp / shared / file).c_str(), kNobody, kNobody), 0);

  Program program;
  EXPECT_TRUE(fs::exists(tmp / theirs / file));
  EXPECT_TRUE(fs::exists(tmp / shared / file));
}

}  // namespace
}  // namespace app
