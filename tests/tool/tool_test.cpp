// marolin-tool as a user meets it: commands that read never create a
// database and never change one, not even a file left open or a read-only
// one, files that are not stores are refused, positions and moves are
// taken as a user writes them, long commands show progress only at a
// terminal, and Ctrl-C stops an import as its cancel does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pgn/source.h"
#include "store/db.h"
#include "support/crash_backend.h"
#include "support/db_internals.h"
#include "support/fake_web.h"
#include "tool_process.h"

namespace {

using tool_test::Finished;
using tool_test::run_tool;
using tool_test::TempDir;
using tool_test::ToolProcess;

constexpr const char* kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `games` generated games as PGN text.
std::string pgn_text(int games, int seed = 1) {
  Finished gen = run_tool({"pgn-gen", "--games", std::to_string(games), "--seed", std::to_string(seed)});
  EXPECT_EQ(gen.status, 0) << gen.err;
  return gen.out;
}

// A database of a few games at `path`.
void make_database(const TempDir& dir, const std::string& path, int games = 30) {
  std::ofstream(dir.file("games.pgn")) << pgn_text(games);
  Finished import = run_tool({"import", path, dir.file("games.pgn")});
  ASSERT_EQ(import.status, 0) << import.err;
}

std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every command that only reads (or changes what is there) on a mistyped
// path: it fails naming the path, and nothing is left on disk.
TEST(Tool, ReadingCommandsNeverCreateADatabase) {
  TempDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {"list", "typo.zelk"},
      {"explore", "typo.zelk", "startpos"},
      {"search", "typo.zelk", std::string(R"({"kind":"exact_position","fen":")") + kStartFen + "\"}"},
      {"db-stats", "typo.zelk"},
      {"game", "typo.zelk", "0"},
      {"db-check", "typo.zelk"},
      {"reclassify", "typo.zelk"},
      {"sac-list", "typo.zelk"},
      {"sac-scan", "typo.zelk"},
      {"puzzle-check", "typo.zelk"},
      {"tutor-coverage", "--db", "typo.zelk"},
      {"puzzle-gen", "--db", "typo.zelk"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    Finished r = run_tool(args, false, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "typo.zelk: no such database file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(folder_entries(dir.path()).empty());
  }
}

// A file without the store's signature is not a store file for any command,
// the writing ones included, and stays as it was; store-check says so
// instead of stopping on an assertion.
TEST(Tool, FilesThatAreNotStoresAreRefusedUntouched) {
  TempDir dir;
  std::ofstream(dir.file("games.pgn")) << pgn_text(5);
  struct File {
    const char* name;
    std::string bytes;
  };
  const File files[] = {{"empty.zelk", ""}, {"zeros.zelk", std::string(1056768, '\0')}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    std::ofstream(dir.file(f.name), std::ios::binary) << f.bytes;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", f.name}, {"db-stats", f.name}, {"import", f.name, "games.pgn"}}) {
      SCOPED_TRACE(args[0]);
      Finished r = run_tool(args, false, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(f.name) + ": I/O error: not a store file\n");
      EXPECT_EQ(read_file(dir.file(f.name)), f.bytes);
    }
    for (const char* command : {"store-check", "store-header"}) {
      SCOPED_TRACE(command);
      Finished check = run_tool({command, f.name}, false, dir.path());
      EXPECT_EQ(check.status, 1) << check.err;
      EXPECT_NE((check.out + check.err).find("not a store file"), std::string::npos) << check.out << check.err;
    }
  }
}

// store-check on a store with bytes appended says what is wrong and judges
// the file as opening would, without changing it.
TEST(Tool, StoreCheckSaysTheFileIsLongerThanItsLayout) {
  TempDir dir;
  make_database(dir, dir.file("db.zelk"));
  std::string bytes = read_file(dir.file("db.zelk"));
  const size_t layout = bytes.size();
  bytes += std::string(100, 'x');
  std::ofstream(dir.file("db.zelk"), std::ios::binary | std::ios::trunc) << bytes;
  Finished r = run_tool({"store-check", dir.file("db.zelk")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("note: the file is " + std::to_string(bytes.size()) + " bytes, longer than its layout (" +
                       std::to_string(layout) + " bytes)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("does not match its layout"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Read-only file system"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file("db.zelk")), bytes);
}

// When another process holds the database, the message says which file.
TEST(Tool, LockedDatabaseMessageNamesTheFile) {
  TempDir dir;
  const std::string path = dir.file("db.zelk");
  make_database(dir, path);
  auto held = store::Db::open(path);
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  Finished r = run_tool({"list", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, path + ": Database already open. Cannot acquire lock.\n");
}

// The writing end of `fifo`, blocking, once a reader has opened the other
// end (within a minute); -1 if none did.
int open_fifo_writer(const std::string& fifo) {
  int writer = -1;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       writer < 0 && std::chrono::steady_clock::now() < deadline;) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (writer >= 0 && ::fcntl(writer, F_SETFL, 0) != 0) {
    ::close(writer);
    return -1;
  }
  return writer;
}

// A database left open by an import killed once it had stored a batch: its
// input kept open, the import is either waiting for more or writing its
// next batch when the kill comes. The file is marked as not closed cleanly,
// and pages of a batch not committed may lie in it beyond the last commit.
void make_killed_import(const TempDir& dir, const std::string& db) {
  const std::string text = pgn_text(3000, 5);
  const std::string fifo = dir.file("killed.pgn");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ToolProcess import({"import", db, fifo, "--batch", "500"}, true);
  const int writer = open_fifo_writer(fifo);
  ASSERT_GE(writer, 0) << "the import never opened its input";
  // A write after the import has ended fails (EPIPE), which ends the writing.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread feeder([&] {
    std::string_view bytes = text;
    while (!bytes.empty()) {
      ssize_t n = ::write(writer, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  });
  const std::regex stored_some(R"(, [1-9][0-9,]* stored)");
  const bool seen = import.wait_for_err([&](const std::string& err) { return std::regex_search(err, stored_some); });
  import.signal(SIGKILL);
  Finished r = import.finish();
  feeder.join();
  ::close(writer);
  ASSERT_TRUE(seen) << r.err;
  ASSERT_EQ(r.status, 128 + SIGKILL);
}

// What each command of the tool does with a database file. The commands
// that exist to change one, and those that take none, are named with the
// reason; every other command only reads, and is run below as a user runs
// it. A command the tool lists that is named nowhere here fails the test:
// whoever adds one says which it is.
const std::map<std::string, std::string>& writing_commands() {
  static const std::map<std::string, std::string> commands = {
      {"import", "fills a game database with the games of a PGN file"},
      {"puzzle-import", "fills a puzzle database from a puzzle file"},
      {"reclassify", "stores every game's opening and rebuilds the ECO index"},
      {"sac-scan", "stores the sacrifice candidates it finds"},
      {"serve", "runs the program's core, which changes its databases at the page's requests"},
      {"serve-check", "answers one route of the page, the changing ones included, as the program does"},
  };
  return commands;
}

const std::map<std::string, std::string>& commands_without_a_database() {
  static const std::map<std::string, std::string> commands = {
      {"classify", "names the opening of moves given as arguments"},
      {"engines", "prints the engine list file and the engines found on the system"},
      {"eval", "evaluates a position given as an argument"},
      {"fen", "reads a position given as an argument"},
      {"perft", "counts the move tree of a position given as an argument"},
      {"pgn", "reads a PGN file"},
      {"pgn-gen", "writes generated games to standard output"},
      {"replay", "replays moves given as arguments"},
      {"tutor-check", "checks the tutor's catalogue files"},
      {"uci", "runs an engine on a position given as an argument"},
  };
  return commands;
}

// The commands that only read, as a user runs them on the game database
// `db` and the puzzle database `puzzles`.
std::vector<std::vector<std::string>> reading_commands(const std::string& db, const std::string& puzzles) {
  return {{"list", db},
          {"game", db, "0"},
          {"explore", db, "startpos"},
          {"search", db, std::string(R"({"kind":"exact_position","fen":")") + kStartFen + "\"}"},
          {"db-stats", db},
          {"db-check", db},
          {"sac-list", db},
          {"tutor-coverage", "--db", db},
          {"puzzle-gen", "--db", db, "--rows", "50"},
          {"puzzle-check", db},
          {"puzzle-check", puzzles},
          {"store-check", db},
          {"store-check", puzzles},
          {"store-header", db},
          {"store-header", puzzles}};
}

// The commands the tool lists in its help, in its order.
std::vector<std::string> listed_commands() {
  Finished help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::vector<std::string> names;
  std::istringstream lines(help.out);
  bool in_list = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (in_list) {
      if (!line.starts_with("  ")) break;
      if (line[2] == ' ') continue;  // a description on a line of its own
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.push_back(name);
    }
  }
  return names;
}

std::string sha256_of(const std::string& path) { return net::testing::sha256_hex(read_file(path)); }

// A copy of the store file `from` at `to` as a process leaves it that dies
// holding it open: what `change` committed stays, and the file is not
// closed cleanly (its header says so; the closing commit that saves the
// allocator state never came).
void copy_left_open(const std::string& from, const std::string& to, const std::function<void(store::Db&)>& change) {
  const std::string bytes = read_file(from);
  auto disk = std::make_shared<zelk::testing::MemoryDisk>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto db = store::DbInternals::open_on_backend(std::make_unique<zelk::testing::CrashBackend>(disk));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  change(**db);
  const std::vector<uint8_t> left = disk->current_image();
  std::ofstream(to, std::ios::binary) << std::string(left.begin(), left.end());
}

// Every command that does not exist to change a database leaves every byte
// of the files it is given as it was (their sha256 before and after each
// run): on cleanly closed files, on files left open by a process that died
// (a killed import; a puzzle database whose writer died after a commit),
// which it reads as their last commit left them, without repair; on a
// damaged copy, which db-check still judges and reports; and on read-only
// files, which it reads as it reads the others. Nothing is left in the
// temporary folder by any of them.
TEST(Tool, EveryCommandThatDoesNotExistToWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string clean = dir.file("clean.zelk");
  make_database(dir, clean);
  Finished scan = run_tool({"sac-scan", clean, "mode=per_piece", "piece=n"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::string puzzles = dir.file("clean-puzzles.zelk");
  Finished csv = run_tool({"puzzle-gen", "--db", clean, "--rows", "300"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::ofstream(dir.file("puzzles.csv")) << csv.out;
  Finished filled = run_tool({"puzzle-import", puzzles, dir.file("puzzles.csv")});
  ASSERT_EQ(filled.status, 0) << filled.err;

  const std::string killed = dir.file("killed.zelk");
  make_killed_import(dir, killed);
  ASSERT_TRUE(read_file(killed)[9] & 0x02) << "the killed import's file is marked as closed cleanly";
  const std::string open_puzzles = dir.file("open-puzzles.zelk");
  copy_left_open(puzzles, open_puzzles, [&](store::Db& db) {
    const std::string half = csv.out.substr(0, csv.out.find('\n', csv.out.size() / 2) + 1);
    pgn::MemorySource more(half);
    auto stats = db.import_puzzles_batched(more, 1000, [](uint32_t) { return true; });
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_GT(stats->puzzles, 0u);
  });
  ASSERT_TRUE(read_file(open_puzzles)[9] & 0x02) << "the puzzle database left open is marked as closed cleanly";

  // The damaged copy: one bit of a game record (a player's name, as the
  // record stores it: a 64-bit length, then the text) in a leaf page.
  const std::string damaged = dir.file("damaged.zelk");
  std::string bytes = read_file(clean);
  std::smatch white;
  const std::string pgn = read_file(dir.file("games.pgn"));
  ASSERT_TRUE(std::regex_search(pgn, white, std::regex(R"re(\[White "([^"]+)"\])re")));
  std::string needle(8, '\0');
  needle[0] = char(white[1].length());
  needle += white[1].str();
  size_t at = 0;
  while ((at = bytes.find(needle, at + 1)) != std::string::npos && bytes[at / 4096 * 4096] != 1) {}
  ASSERT_NE(at, std::string::npos) << "no game record holds " << white[1];
  bytes[at + 10] ^= 0x04;
  std::ofstream(damaged, std::ios::binary) << bytes;

  // Read-only copies of the clean and the unclean files, readable by the
  // unprivileged user the commands then run as.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  auto read_only = [&](const std::string& from, const std::string& name) {
    const std::string to = dir.file(name);
    std::filesystem::copy_file(from, to);
    EXPECT_EQ(::chmod(to.c_str(), 0444), 0);
    return to;
  };
  const std::string ro_clean = read_only(clean, "ro-clean.zelk");
  const std::string ro_puzzles = read_only(puzzles, "ro-clean-puzzles.zelk");
  const std::string ro_killed = read_only(killed, "ro-killed.zelk");
  const std::string ro_open_puzzles = read_only(open_puzzles, "ro-open-puzzles.zelk");

  // Every listed command is named once: as writing, as taking no
  // database, or among the reading ones run here.
  std::set<std::string> reading;
  for (const auto& args : reading_commands("db", "puzzles")) reading.insert(args[0]);
  const std::vector<std::string> listed = listed_commands();
  EXPECT_GT(listed.size(), 20u) << "the help lists the tool's commands";
  for (const std::string& name : listed) {
    const int named = int(reading.count(name)) + int(writing_commands().count(name)) +
                      int(commands_without_a_database().count(name));
    EXPECT_EQ(named, 1) << name << ": say whether it reads a database, exists to change one, or takes none";
  }
  for (const std::string& name : reading)
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " is not a command";
  for (const auto* named : {&writing_commands(), &commands_without_a_database()}) {
    for (const auto& [name, reason] : *named)
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " is not a command";
  }

  // A temporary folder of the runs' own, which anyone may write to.
  const std::string tmp = dir.file("tmp");
  std::filesystem::create_directory(tmp);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  struct State {
    const char* name;
    std::string db, puzzles;
    bool read_only = false;
    bool sound = true;
  } states[] = {
      {"closed cleanly", clean, puzzles},
      {"left open", killed, open_puzzles},
      {"damaged", damaged, puzzles, false, false},
      {"read-only, closed cleanly", ro_clean, ro_puzzles, true},
      {"read-only, left open", ro_killed, ro_open_puzzles, true},
  };
  for (const State& state : states) {
    for (const auto& args : reading_commands(state.db, state.puzzles)) {
      std::string command;
      for (const std::string& arg : args) command += (command.empty() ? "" : " ") + arg;
      SCOPED_TRACE(command + " (" + state.name + ")");
      const std::string db_before = sha256_of(state.db), puzzles_before = sha256_of(state.puzzles);
      Finished r = run_tool(args, false, {}, tool_test::Runner{state.read_only, tmp});
      EXPECT_EQ(sha256_of(state.db), db_before) << "the game database changed";
      EXPECT_EQ(sha256_of(state.puzzles), puzzles_before) << "the puzzle database changed";
      if (state.sound) {
        EXPECT_EQ(r.status, 0) << r.err << r.out;
      }
    }
  }
  EXPECT_EQ(folder_entries(tmp), std::vector<std::string>{}) << "left in the temporary folder";

  // The killed import's file reads as its last commit left it: whole
  // batches, a clean check, and the games the repairing open then finds.
  Finished stats = run_tool({"db-stats", killed});
  std::smatch games;
  ASSERT_TRUE(std::regex_search(stats.out, games, std::regex(R"("games": ([0-9]+),)"))) << stats.out;
  const uint64_t stored = std::stoull(games[1]);
  EXPECT_GE(stored, 500u);
  EXPECT_EQ(stored % 500, 0u) << "whole batches only";
  Finished check = run_tool({"db-check", killed});
  EXPECT_NE(check.out.find(std::to_string(stored) + " games, "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(": clean"), std::string::npos) << check.out;
  Finished store_check = run_tool({"store-check", killed});
  EXPECT_NE(store_check.out.find("note: the file was not closed cleanly\n"), std::string::npos) << store_check.out;
  EXPECT_TRUE(store_check.out.ends_with("\nok\n")) << store_check.out;
  EXPECT_TRUE(read_file(killed)[9] & 0x02) << "a read repaired the killed import's file";
  {
    auto repaired = store::Db::open(killed);
    ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
    EXPECT_EQ((*repaired)->stats().value().games, stored);
  }

  Finished judged = run_tool({"db-check", damaged});
  EXPECT_EQ(judged.status, 1);
  EXPECT_NE(judged.err.find("check failed: DB corrupted: "), std::string::npos) << judged.err;
}

// "startpos" is the start position for explore and eval as for perft, and
// classify takes its moves as one quoted argument as well as word by word.
TEST(Tool, PositionsAndMovesAsAUserWritesThem) {
  TempDir dir;
  const std::string db = dir.file("db.zelk");
  make_database(dir, db);
  struct Pair {
    std::vector<std::string> shorthand, longhand;
  };
  const Pair pairs[] = {
      {{"explore", db, "startpos"}, {"explore", db, kStartFen}},
      {{"eval", "startpos"}, {"eval", kStartFen}},
      {{"eval", "startpos", "--depth", "2"}, {"eval", kStartFen, "--depth", "2"}},
      {{"classify", "e4 e5 Nf3"}, {"classify", "e4", "e5", "Nf3"}},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.shorthand[0] + " " + p.shorthand[p.shorthand.size() > 2 ? 2 : 1]);
    Finished a = run_tool(p.shorthand);
    Finished b = run_tool(p.longhand);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_GT(a.out.size(), 10u);
  }
  Finished classified = run_tool({"classify", "e4 e5 Nf3"});
  EXPECT_EQ(classified.out, "{\"eco\":\"C40\",\"name\":\"King's Knight Opening\"}\n");
}

// Long commands draw a progress line on a terminal and write nothing of it
// into a pipe or a log.
TEST(Tool, ProgressOnlyAtATerminal) {
  TempDir dir;
  std::ofstream(dir.file("games.pgn")) << pgn_text(1200);
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // a piece of the progress line
  };
  const Case cases[] = {
      {{"import", "db.zelk", "games.pgn", "--batch", "500"}, "1,200 games read, 1,200 stored"},
      {{"db-check", "db.zelk"}, "games: "},
      {{"reclassify", "db.zelk"}, "reclassify: 1,200 / 1,200 games (100%)"},
      {{"store-check", "db.zelk"}, "data pages: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    for (bool terminal : {false, true}) {
      if (c.args[0] == "import") std::filesystem::remove(dir.file("db.zelk"));
      Finished r = run_tool(c.args, terminal, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      if (terminal) {
        EXPECT_NE(r.err.find('\r'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

// Ctrl-C during an import stops it as its cancel does: the batches committed
// before stay, the tool says how many games that is, and the database holds
// exactly those. The PGN comes through a FIFO, so the test decides what the
// import can read: the signal is sent once a batch is stored, and the rest of
// the games are written only after the tool has taken the signal, so the
// import cannot reach the end of its input without seeing it.
TEST(Tool, CtrlCStopsTheImportAndSaysWhatWasStored) {
  TempDir dir;
  const std::string text = pgn_text(6000, 7);
  size_t half = 0;
  for (int i = 0; i < 3000; ++i) half = text.find("[Event ", half + 1);
  ASSERT_NE(half, std::string::npos);
  const std::string fifo = dir.file("games.pgn");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string db = dir.file("db.zelk");

  ToolProcess import({"import", db, fifo, "--batch", "500"}, true);
  const int writer = open_fifo_writer(fifo);
  ASSERT_GE(writer, 0) << "the import never opened its input";
  // A write after the import has ended fails (EPIPE), which ends the writing.
  ::signal(SIGPIPE, SIG_IGN);
  std::promise<void> rest;
  std::thread feeder([&, go = rest.get_future()]() mutable {
    auto write_all = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::write(writer, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(size_t(n));
      }
    };
    write_all(std::string_view(text).substr(0, half));
    go.wait();
    write_all(std::string_view(text).substr(half));
    ::close(writer);
  });
  // At least one batch stored: the progress line shows it when it commits.
  const std::regex stored_some(R"(, [1-9][0-9,]* stored)");
  const bool seen = import.wait_for_err([&](const std::string& err) { return std::regex_search(err, stored_some); });
  if (seen) import.signal(SIGINT);
  const bool taken =
      seen && import.wait_for_err([](const std::string& err) { return err.find("interrupted") != std::string::npos; });
  rest.set_value();
  Finished r = import.finish();
  feeder.join();
  ASSERT_TRUE(seen) << "no batch was stored: " << r.err;
  ASSERT_TRUE(taken) << r.err;

  EXPECT_EQ(r.status, 130) << r.err;
  std::smatch said;
  const std::string err = r.err;
  ASSERT_TRUE(std::regex_search(err, said, std::regex(R"(import cancelled: ([0-9,]+) games stored)"))) << err;
  std::string digits = said[1];
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  const uint64_t stored = std::stoull(digits);
  EXPECT_GE(stored, 500u);
  EXPECT_LT(stored, 6000u);
  EXPECT_EQ(stored % 500, 0u) << "whole batches only";
  EXPECT_NE(r.out.find("\"games\":" + std::to_string(stored) + ","), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"cancelled\":true"), std::string::npos) << r.out;

  Finished stats = run_tool({"db-stats", db});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("\"games\": " + std::to_string(stored) + ","), std::string::npos) << stats.out;
}

// The game command shows a game as its view does: an ordinary game whole,
// with "cut" null; a main line longer than a view shows, up to the view's
// bound, with "cut" giving what the game holds and what is shown.
TEST(Tool, TheGameCommandSaysWhatItLeftOut) {
  TempDir dir;
  const int plies = 20'003;
  static const char* const kKnights[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  std::string flood = "[Event \"Flood\"]\n\n";
  for (int i = 0; i < plies; ++i) {
    if (i % 2 == 0) flood += std::to_string(i / 2 + 1) + ". ";
    flood += kKnights[i % 4];
    flood += " {c} ";
  }
  std::ofstream(dir.file("games.pgn")) << "[Event \"Short\"]\n\n1. e4 {best} e5 (1... c5 $1) 2. Nf3 *\n\n"
                                       << flood << "*\n";
  const std::string db = dir.file("db.zelk");
  Finished import = run_tool({"import", db, dir.file("games.pgn")});
  ASSERT_EQ(import.status, 0) << import.err;

  Finished whole = run_tool({"game", db, "0"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const nlohmann::json w = nlohmann::json::parse(whole.out);
  EXPECT_EQ(w["cut"], nullptr);
  EXPECT_EQ(w["moves"], nlohmann::json::array({"e4", "e5", "Nf3"}));
  EXPECT_EQ(w["tree"]["root"][0]["comment"], "best");
  EXPECT_EQ(w["tree"]["root"][1]["variations"][0][0]["nags"], nlohmann::json::array({1}));
  EXPECT_LT(whole.out.find("\"tree\""), whole.out.find("\"cut\"")) << "the members keep their order, cut last";

  Finished cut = run_tool({"game", db, "1"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  const nlohmann::json c = nlohmann::json::parse(cut.out);
  EXPECT_EQ(c["moves"].size(), 20'000u);
  EXPECT_EQ(c["tree"]["root"].size(), 20'000u);
  EXPECT_EQ(c["cut"], nlohmann::json::parse(R"({"comments":{"held":20003,"shown":20000},)"
                                            R"("header":{"held":1,"shown":1},"moves":{"held":20003,)"
                                            R"("shown":20000},"nags":{"held":0,"shown":0},"reader":false,)"
                                            R"("variations":{"held":0,"shown":0}})"));
}

}  // namespace
