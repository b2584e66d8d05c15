// The program's close whatever runs (App::close_for_exit): a live analysis,
// a move of the engine, every kind of job and a network download each end,
// and every database file is closed cleanly ("recovery required: no" in its
// header) before the close returns; no engine process is left. A job that
// never comes to an end is given up after the close's limits: its database
// stays open (to be repaired at its next open), never closed under it.
//
// The close ends the engine processes of the whole process for good, as the
// program's end does; so each case runs in a process of its own, which ends
// the way the desktop program ends: at once after the close (_Exit). The
// case tells the test what it saw through a file in its folder.
//
// Where a case must be sure that its job is still at work when the close
// comes, it holds the write lock of the job's database: the job cannot
// finish its write before the case lets go, which it does only once the
// close has cancelled the job.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_fixture.h"
#include "server/db_manager.h"
#include "store/db.h"
#include "store/file_check.h"
#include "support/db_internals.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::kPatience;
using testing::Program;
using testing::RecordingSink;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// A knight given for nothing (11. Ng5 hxg5): a candidate for the scan.
constexpr const char* kOffer =
    "[White \"Offer\"]\n[Black \"Taker\"]\n[WhiteElo \"2200\"]\n[BlackElo \"2250\"]\n\n"
    "1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5 4. c3 Nf6 5. d3 d6 6. O-O O-O 7. Re1 a6 8. a4 h6 9. h3 Re8 "
    "10. Nbd2 Be6 11. Ng5 hxg5 12. a5 Qd7 13. b3 Rad8 *\n\n";
constexpr const char* kPuzzles =
    "PuzzleId,FEN,Moves,Rating,RatingDeviation,Popularity,NbPlays,Themes,GameUrl,OpeningTags\n"
    "00sHx,r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR b KQkq - 3 3,g8f6 h5f7,1024,75,95,"
    "5210,mate mateIn1 oneMove opening,https://lichess.org/yyznGmXs/black#5,Kings_Pawn_Game\n";

std::string games(int n) {
  std::string pgn;
  for (int i = 0; i < n; ++i) pgn += "[White \"W" + std::to_string(i) + "\"]\n[Black \"B\"]\n\n1. d4 d5 2. c4 e6 *\n\n";
  return pgn;
}

// "yes" or "no", as the store file's header says; "unreadable" otherwise.
std::string recovery_required(const fs::path& file) {
  const std::string text = store::describe_file(file.string()).text;
  const std::string key = "recovery required: ";
  const auto at = text.find(key);
  if (at == std::string::npos) return "unreadable";
  return text.substr(at + key.size(), text.compare(at + key.size(), 3, "yes") == 0 ? 3 : 2);
}

// ---- the case, in its own process ----

// A web server on 127.0.0.1 that answers the paths put in and holds every
// other request until the process ends: a download that never completes.
class HeldServer {
 public:
  HeldServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      if (auto it = answers_.find(req.path); it != answers_.end()) {
        res.set_content(it->second, "application/octet-stream");
        return;
      }
      asked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [] { return false; });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    std::thread([this] { server_.listen_after_bind(); }).detach();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(body);
  }
  // Waits until a request is being held.
  bool wait_asked() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return asked_; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> answers_;
  bool asked_ = false;
};

// The case's folder: the data folder, the fake engine and what it logs,
// and the result for the test.
struct Folder {
  fs::path root;
  fs::path data() const { return root / "data"; }
  fs::path main() const { return data() / "chess.zelk"; }
  fs::path puzzles() const { return data() / "chess-puzzles.zelk"; }
  fs::path engine() const { return root / "engine"; }
  fs::path engine_log() const { return root / "engine.log"; }
  fs::path engine_pid() const { return root / "engine.pid"; }
  fs::path result() const { return root / "result.json"; }

  // The fake UCI engine with `script`, at engine().
  void write_engine(const std::string& script) const {
    testing::write_file(root / "engine.script",
                        "log " + engine_log().string() + "\npidfile " + engine_pid().string() + "\n" + script + "\n");
    testing::write_file(engine(), "#!/bin/sh\nexec '" FAKE_UCI_PATH "' '" + (root / "engine.script").string() + "'\n");
    ::chmod(engine().c_str(), 0755);
  }
  bool engine_read(const std::string& text) const {
    return testing::eventually([&] { return testing::read_file(engine_log()).find(text) != std::string::npos; });
  }
};

// What a case leaves running for the close.
struct Running {
  // Answers that must have come by the time the close returns.
  std::vector<std::pair<std::string, testing::Pending>> answers;
  // Lets go of a write the case holds up, once the close has cancelled the
  // jobs of `held` (the state the held job works on, which it keeps alive).
  std::function<void()> release;
  server::AppState* held = nullptr;
};

// Holds the writer of `db`, of `state`, until released: the job that
// writes there cannot end before.
Running holding_writes(const server::Shared& state, std::shared_ptr<store::Db> db) {
  auto writer = std::make_shared<std::optional<zelk::WriteTransaction>>(store::DbInternals::hold_writer(*db));
  Running r;
  r.held = state.get();
  r.release = [writer, db = std::move(db)]() mutable {
    (void)(*writer)->abort();
    writer->reset();
    db.reset();
  };
  return r;
}

Running holding_main_writes(Program& p) {
  server::Shared state = p.app->slot()->get();
  return holding_writes(state, state->db());
}

void wait_for_jobs(Program& p) { ASSERT_TRUE(p.app->slot()->get()->jobs.wait_idle(kPatience)); }

void use_engine(Program& p, const Folder& f, bool select) {
  p.api_ok("POST", "/api/engines/add", json{{"name", "fake"}, {"path", f.engine().string()}});
  if (select) p.api_ok("POST", "/api/engines/select", json{{"name", "fake"}});
}

json api_args(const std::string& method, const std::string& path, const json& body = nullptr) {
  return json{{"method", method}, {"path", path}, {"body", body}};
}

struct Case {
  const char* name;
  std::function<Running(Program&, const Folder&, HeldServer&)> start;
};

std::vector<Case> cases() {
  return {
      {"a live analysis",
       [](Program& p, const Folder& f, HeldServer&) {
         f.write_engine("fen *\ninfo depth 3 score cp 5 pv e2e4");
         use_engine(p, f, true);
         auto sink = std::make_shared<RecordingSink>();
         Running r;
         r.answers.emplace_back("the analysis",
                                p.begin("eval_channel", json{{"fen", kStart}, {"lines", 2}, {"channel", 1}}, sink));
         EXPECT_TRUE(sink->wait_for(1)) << "the first analysis message";
         return r;
       }},
      {"a move of the engine in a game against it",
       [](Program& p, const Folder& f, HeldServer&) {
         f.write_engine("fen *\ndelay 1500\nbestmove e2e4");
         use_engine(p, f, true);
         Running r;
         r.answers.emplace_back("the move", p.begin("api", api_args("POST", "/api/engine_move",
                                                                    json{{"fen", kStart}, {"level", 8}})));
         EXPECT_TRUE(f.engine_read("go movetime")) << "the engine's search for its move";
         return r;
       }},
      {"a sacrifice evaluation",
       [](Program& p, const Folder& f, HeldServer&) {
         f.write_engine("fen *\nhang");
         use_engine(p, f, false);
         p.ok("import_pgn", json{{"pgn", kOffer}, {"create", false}});
         wait_for_jobs(p);
         p.api_ok("POST", "/api/sacrifices/scan");
         wait_for_jobs(p);
         EXPECT_GT(p.api_ok("GET", "/api/sacrifices/scan/progress")["result"]["found"], 0);
         p.api_ok("POST", "/api/sacrifices/eval?engine=" + f.engine().string() + "&depth=30");
         EXPECT_TRUE(f.engine_read("go depth")) << "the evaluation's first search";
         return Running{};
       }},
      {"a PGN file import",
       [](Program& p, const Folder& f, HeldServer&) {
         testing::write_file(f.root / "games.pgn", games(3));
         Running r = holding_main_writes(p);
         p.ok("import_file", json{{"path", (f.root / "games.pgn").string()}, {"create", false}, {"book", false}});
         return r;
       }},
      {"a PGN text import",
       [](Program& p, const Folder&, HeldServer&) {
         Running r = holding_main_writes(p);
         p.ok("import_pgn", json{{"pgn", games(3)}, {"create", false}});
         return r;
       }},
      {"a PGN import from a web address",
       [](Program& p, const Folder&, HeldServer& web) {
         p.api_ok("POST", "/api/import/url", json{{"url", web.base() + "/games.pgn"}});
         EXPECT_TRUE(web.wait_asked()) << "the request for the games";
         return Running{};
       }},
      {"a puzzle import",
       [](Program& p, const Folder& f, HeldServer&) {
         testing::write_file(f.root / "puzzles.csv", kPuzzles);
         server::Shared state = p.app->slot()->get();
         Running r = holding_writes(state, state->puzzles_db());
         p.ok("import_puzzles_file", json{{"path", (f.root / "puzzles.csv").string()}});
         return r;
       }},
      {"an opening reclassification",
       [](Program& p, const Folder&, HeldServer&) {
         p.ok("import_pgn", json{{"pgn", games(3)}, {"create", false}});
         wait_for_jobs(p);
         Running r = holding_main_writes(p);
         p.api_ok("POST", "/api/openings/reclassify");
         return r;
       }},
      {"a sacrifice scan",
       [](Program& p, const Folder&, HeldServer&) {
         p.ok("import_pgn", json{{"pgn", kOffer}, {"create", false}});
         wait_for_jobs(p);
         Running r = holding_main_writes(p);
         p.api_ok("POST", "/api/sacrifices/scan");
         return r;
       }},
      {"a job on a database the user has switched away from since",
       [](Program& p, const Folder& f, HeldServer&) {
         Running r = holding_main_writes(p);
         p.ok("import_pgn", json{{"pgn", games(3)}, {"create", false}});
         p.ok("open_database", json{{"path", (f.root / "elders.zelk").string()}});
         return r;
       }},
      {"a database download",
       [](Program& p, const Folder&, HeldServer& web) {
         web.put("/download/manifest.json",
                 json{{"schema_version", 1},
                      {"created", "2024-05-01T10:00:00Z"},
                      {"artifacts", {{"games", {{"file", "games.zelk.zst"}, {"sha256", std::string(64, '0')}}}}}}
                     .dump());
         p.api_ok("POST", "/api/sync/download", json{{"artifact", "games"}});
         EXPECT_TRUE(web.wait_asked()) << "the request for the database file";
         return Running{};
       }},
      {"a network download",
       [](Program& p, const Folder&, HeldServer& web) {
         auto sink = std::make_shared<RecordingSink>();
         Running r;
         r.answers.emplace_back("the download",
                                p.begin("download_net_channel", json{{"net", "t1-256"}, {"channel", 1}}, sink));
         EXPECT_TRUE(web.wait_asked()) << "the request for the network";
         return r;
       }},
  };
}

// The close as the desktop program's end calls it, on its own thread so
// that a case can let go of a held write once the close has cancelled the
// job (the state's `ending`), or once the close is over.
bool close_while(Program& p, Running& running) {
  std::atomic<bool> over{false};
  bool closed = false;
  std::thread closer([&] {
    closed = p.app->close_for_exit();
    over.store(true);
  });
  if (running.release) {
    EXPECT_TRUE(testing::eventually([&] { return over.load() || running.held->ending.load(); }))
        << "the close's cancel of the job";
    running.release();
  }
  closer.join();
  return closed;
}

TEST(CloseChild, OneCase) {
  const char* name = std::getenv("MAROLIN_CLOSE_CASE");
  const char* root = std::getenv("MAROLIN_CLOSE_FOLDER");
  if (!name || !root) GTEST_SKIP() << "run by the close tests only";
  const Folder f{root};
  HeldServer web;
  ::setenv("MAROLIN_SYNC_URL", (web.base() + "/download").c_str(), 1);
  Program::Start start;
  start.data_dir = f.data();
  start.options.nets_base_url = web.base();
  const bool endless = std::string(name) == "endless";
  if (endless) start.options.close_limits = {std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
  Program p(std::move(start));

  json result;
  if (endless) {
    // A text import whose write never gets its turn until after the close.
    std::function<void()> release = holding_main_writes(p).release;
    p.ok("import_pgn", json{{"pgn", games(3)}, {"create", false}});
    result["closed"] = p.app->close_for_exit();
    result["header_at_close"] = recovery_required(f.main());
    result["second_open"] = store::Db::open(f.main().string()).has_value();
    release();
    result["ended_later"] = p.app->slot()->wait_ended(std::chrono::steady_clock::now() + kPatience);
  } else {
    for (const Case& c : cases()) {
      if (c.name != std::string_view(name)) continue;
      Running running = c.start(p, f, web);
      result["closed"] = close_while(p, running);
      for (auto& [what, answer] : running.answers) result["answered"][what] = answer.ready();
    }
  }
  testing::write_file(f.result(), result.dump());
  // As the program ends: nothing else runs down, no folder of the fixture
  // stays behind.
  std::error_code ignored;
  fs::remove_all(p.dir.path(), ignored);
  std::fflush(stdout);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// ---- the test ----

// Runs the case `name` in a process of its own in `folder`; its result.
json run_case(const std::string& name, const fs::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MAROLIN_CLOSE_CASE", name.c_str(), 1);
    ::setenv("MAROLIN_CLOSE_FOLDER", folder.c_str(), 1);
    ::execl("/proc/self/exe", "test_app", "--gtest_filter=CloseChild.OneCase", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": the case's process ended with " << status;
  const std::string text = testing::read_file(folder / "result.json");
  return text.empty() ? json::object() : json::parse(text);
}

TEST(Close, WhateverRunsEveryStreamAndJobEndsAndEveryDatabaseClosesCleanly) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    const Folder f{folder.path()};
    const json result = run_case(c.name, f.root);
    EXPECT_EQ(result["closed"], true) << result.dump();
    if (result.contains("answered")) {
      for (const auto& [what, answered] : result["answered"].items()) EXPECT_EQ(answered, true) << what;
    }
    // Every database file of the case, the main one and its puzzles
    // included.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(f.root))
      if (entry.path().extension() == ".zelk") files.push_back(entry.path());
    EXPECT_TRUE(std::ranges::count(files, f.main()) == 1 && std::ranges::count(files, f.puzzles()) == 1);
    for (const fs::path& file : files) EXPECT_EQ(recovery_required(file), "no") << file;
    if (fs::exists(f.engine_pid())) {
      const int engine = std::stoi(testing::read_file(f.engine_pid()));
      EXPECT_EQ(test_support::process_state(engine), 0) << "engine process " << engine << " is left";
    }
  }
}

// A job whose write never gets its turn holds the close up only as long as
// the close's limits: the close then gives up on it and leaves its database
// open (the next open repairs it), never closing it under the job; the job
// ends its write into the open database afterwards, which then closes.
TEST(Close, AJobThatDoesNotEndInTimeKeepsItsDatabaseOpenRatherThanTheProgram) {
  testing::TempDir folder;
  const Folder f{folder.path()};
  const json result = run_case("endless", f.root);
  EXPECT_EQ(result["closed"], false) << result.dump();
  EXPECT_EQ(result["header_at_close"], "yes");
  EXPECT_EQ(result["second_open"], false);  // still open, its lock held
  EXPECT_EQ(result["ended_later"], true);
  EXPECT_EQ(recovery_required(f.main()), "no");
}

}  // namespace
}  // namespace app
