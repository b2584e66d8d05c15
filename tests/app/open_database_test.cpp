// The switch to another main database file through the real handler: what
// the next request and the next start use, what a failed pick leaves, jobs
// of the old state finishing on it, and a slow close of the old state that
// holds up no other command.
#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "app_fixture.h"
#include "server/app_state.h"
#include "server/db_manager.h"
#include "store/db.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string one_game(const std::string& white) {
  return "[Event \"E\"]\n[White \"" + white + "\"]\n[Black \"B\"]\n[Result \"1-0\"]\n\n1. e4 e5 1-0\n\n";
}

void wait_for_jobs(const server::Shared& state) {
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->jobs.wait_idle(testing::kPatience));
}

Program::Start in_folder(const fs::path& data) {
  Program::Start start;
  start.data_dir = data;
  return start;
}

// A switch: the answer, selected_db, every later route on the new database
// with its collections folder, the engine list read again with no engine
// active; a job of the old state finishes on the old database.
TEST(OpenDatabase, SwitchMovesEveryLaterRequest) {
  TempDir files;
  Program p(in_folder(files / "data"));
  // An address import of the old state, held by its web server.
  std::mutex mutex;
  std::condition_variable cv;
  bool asked = false, released = false;
  httplib::Server web;
  web.Get("/g.pgn", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    res.set_content(one_game("Oud"), "text/plain");
  });
  const int port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/g.pgn";
  p.api_ok("POST", "/api/import/url", {{"url", url}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, testing::kPatience, [&] { return asked; }));
  }
  server::Shared old_state = p.app->slot()->get();

  // An engine active in the old state, then a list on disk without it:
  // the new state reads the list again and starts with no engine.
  testing::FakeEngine engine("fen *\nbestmove e2e4");
  p.api_ok("POST", "/api/engines/add", {{"name", "fake"}, {"path", engine.path()}});
  p.api_ok("POST", "/api/engines/select", {{"name", "fake"}});
  ASSERT_EQ(p.api_ok("GET", "/api/engines")["active"], "fake");
  write_file(p.data() / "engines.json", R"([{"name":"Nep","path":"/bin/true","options":[]}])");
  const std::string target = (files / "elders" / "games.zelk").string();
  fs::create_directories(files / "elders");
  const json answer = p.ok("open_database", {{"path", target}});
  EXPECT_EQ(answer.dump(), json::parse(R"({"ok":true,"path":")" + target + R"("})").dump());
  EXPECT_EQ(read_file(p.data() / "selected_db"), target);

  EXPECT_EQ(p.api_ok("GET", "/api/databases")["active"], "games");
  const json engines = p.api_ok("GET", "/api/engines");
  ASSERT_EQ(engines["engines"].size(), 1u) << engines.dump();
  EXPECT_EQ(engines["engines"][0]["name"], "Nep") << engines.dump();
  EXPECT_TRUE(engines["active"].is_null()) << engines.dump();
  EXPECT_EQ(p.api_ok("GET", "/api/import/progress")["running"], false);  // the new state's record
  p.api_ok("POST", "/api/databases/create", {{"name", "deel"}});
  EXPECT_TRUE(fs::exists(files / "elders" / "games.collections" / "deel.zelk"));
  p.ok("import_pgn", {{"pgn", one_game("Nieuw")}, {"create", false}});
  wait_for_jobs(p.app->slot()->get());
  EXPECT_EQ(p.api_ok("GET", "/api/stats")["games"], 1);

  // The old job goes on in the old state and into the old database.
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  wait_for_jobs(old_state);
  EXPECT_EQ(old_state->import.result.lock()->value().games, 1u);
  EXPECT_EQ(old_state->db()->stats().value().games, 1u);
  EXPECT_EQ(p.api_ok("GET", "/api/stats")["games"], 1);
  old_state.reset();
  web.stop();
  serving.join();
}

// A pick that cannot be opened (the open database's own locked file, a file
// that is not a store) fails and leaves the program and selected_db as they
// were, so the next start opens the database in use before.
TEST(OpenDatabase, FailedPickKeepsTheChoiceOfTheNextStart) {
  TempDir files;
  const fs::path data = files / "data";
  const std::string good = (files / "goed.zelk").string();
  write_file(files / "kapot.zelk", std::string(8192, 'x'));
  {
    Program p(in_folder(data));
    p.ok("open_database", {{"path", good}});
    struct Case {
      std::string path;
    } cases[] = {{good}, {(files / "kapot.zelk").string()}, {(files / "geen-map" / "x.zelk").string()}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_FALSE(p.failure("open_database", {{"path", c.path}}).empty());
      EXPECT_EQ(read_file(data / "selected_db"), good);
      EXPECT_EQ(p.api_ok("GET", "/api/databases")["active"], "goed");
    }
    for (const auto& e : fs::directory_iterator(data))
      EXPECT_FALSE(e.path().filename().native().starts_with("selected_db.")) << e.path();
  }
  Program again(in_folder(data));
  EXPECT_EQ(again.exit_code(), -1);
  EXPECT_EQ(again.app->db_path(), good);
  EXPECT_EQ(again.api_ok("GET", "/api/databases")["active"], "goed");
}

// Every failure of the switch answers the system's or the opening's own
// text and leaves the database in use and the next start's choice alone; a
// set that opened but could not be remembered is closed again.
TEST(OpenDatabase, FailureTextsAndWhatStays) {
  TempDir files;
  const fs::path data = files / "data";
  Program::Start start = in_folder(data);
  start.args = {"--db", (files / "eerst.zelk").string()};
  Program p(std::move(start));
  const std::string target = (files / "doel.zelk").string();
  auto expect_unchanged = [&] {
    EXPECT_EQ(p.api_ok("GET", "/api/databases")["active"], "eerst");
    EXPECT_FALSE(fs::exists(data / "selected_db") && fs::is_regular_file(data / "selected_db"));
  };

  // A file that is not a store: the opening error's text, word for word.
  write_file(files / "kapot.zelk", std::string(8192, 'x'));
  auto opened = server::DbManager::open_main(files / "kapot.zelk", files / "kapot.collections");
  ASSERT_FALSE(opened);
  EXPECT_EQ(p.failure("open_database", {{"path", (files / "kapot.zelk").string()}}), opened.error());
  expect_unchanged();

  // selected_db cannot be replaced (a folder holds its name): the system's
  // text, and the new set is closed again, so a later switch can open it.
  fs::create_directories(data / "selected_db" / "bezet");
  EXPECT_EQ(p.failure("open_database", {{"path", target}}), std::strerror(EISDIR));
  expect_unchanged();
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().native().starts_with("selected_db.")) << e.path();
  fs::remove_all(data / "selected_db");

  // The data folder cannot be made (a file has its name).
  fs::remove_all(data);
  write_file(data, "geen map");
  std::error_code expected;
  fs::create_directories(data, expected);
  ASSERT_TRUE(expected);
  EXPECT_EQ(p.failure("open_database", {{"path", target}}), expected.message());
  EXPECT_EQ(p.api_ok("GET", "/api/databases")["active"], "eerst");
  EXPECT_EQ(read_file(data), "geen map");

  fs::remove(data);
  const testing::Outcome last = p.call("open_database", {{"path", target}});
  EXPECT_TRUE(last.ok) << last.text;
  EXPECT_EQ(p.api_ok("GET", "/api/databases")["active"], "doel");
  EXPECT_EQ(read_file(data / "selected_db"), target);
}

// A path without an extension gets "<name>.collections"; no engine list is
// an empty list, not a failure.
TEST(OpenDatabase, PathWithoutExtensionAndNoEngineList) {
  TempDir files;
  Program p(in_folder(files / "data"));
  fs::remove(p.data() / "engines.json");
  const std::string target = (files / "partijen").string();
  p.ok("open_database", {{"path", target}});
  p.api_ok("POST", "/api/databases/create", {{"name", "c"}});
  EXPECT_TRUE(fs::exists(files / "partijen.collections" / "c.zelk"));
  EXPECT_EQ(p.api_ok("GET", "/api/engines")["engines"], json::array());
}

// While the previous state closes (slowly: its last reference is held in a
// deleter that waits), other commands are answered: the close happens
// outside the slot's lock.
TEST(OpenDatabase, SlowCloseOfThePreviousStateHoldsUpNoCommand) {
  TempDir files;
  Program p(in_folder(files / "data"));
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  {
    server::Shared real = p.app->slot()->get();
    server::Shared slow(real.get(), [real, gate](server::AppState*) mutable {
      std::unique_lock lock(gate->mutex);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
      lock.unlock();
      real.reset();
    });
    p.app->slot()->put(std::move(slow));
  }
  // A failing check must not leave the close waiting for ever.
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->cv.notify_all();
    }
  } open_on_exit{gate};
  auto switching = p.begin("open_database", {{"path", (files / "b.zelk").string()}});
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, testing::kPatience, [&] { return gate->entered; }));
  }
  // The close is under way; the new state answers meanwhile.
  auto other = p.begin("api", {{"method", "GET"}, {"path", "/api/databases"}, {"body", nullptr}});
  const testing::Outcome answered = other.get();
  EXPECT_TRUE(answered.ok) << answered.text;
  EXPECT_EQ(json::parse(answered.text)["active"], "b");
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(switching.get().ok);
}

}  // namespace
}  // namespace app
