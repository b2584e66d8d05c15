// The imports from the web and the collection page scan through dispatch,
// against one fake HTTPS server on 127.0.0.1 (Chess.com's API reached
// through MAROLIN_CHESSCOM_URL): the start routes' refusals in their order
// and the slot they leave free, an address import from download to
// imported games with its progress, an archive refused, a failed download,
// a cancel that leaves the import running until it has stored its outcome,
// Chess.com's newest months first, and the page scan's query.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_web.h"
#include "server/jobs.h"
#include "server_fixture.h"
#include "store/db.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::json;
using net::testing::gzip;
using testing::kPatience;

std::string games(int n, const std::string& event) {
  std::string pgn;
  for (int i = 0; i < n; ++i) {
    pgn += fmt::format("[Event \"{}\"]\n[White \"W{}\"]\n[Black \"B\"]\n\n1. e4 e5 2. Nf3 *\n\n", event, i);
  }
  return pgn;
}

// The download and Chess.com files of this process still on disk.
std::vector<fs::path> temp_files_left() {
  std::vector<fs::path> left;
  const std::string ours = fmt::format("marolin-{}-", ::getpid());
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (!dir.is_directory() || !dir.path().filename().string().starts_with(ours)) continue;
    for (const auto& f : fs::directory_iterator(dir.path(), ec)) {
      const std::string name = f.path().filename().string();
      if (name.starts_with("marolin-dl-") || name.starts_with("marolin-cc-")) left.push_back(f.path());
    }
  }
  return left;
}

// One fake server with fixed answers per path; "/stall" sends 4 KiB of a
// PGN file and then waits at `stall` until the test opens it.
class WebServer {
  net::testing::FakeServer server_{net::testing::Tls::Good};

 public:
  WebServer() {
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
    env_.emplace("MAROLIN_CHESSCOM_URL", server_.base_url().c_str());
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return server_.base_url() + path; }
  std::vector<std::string> targets() { return server_.targets(); }
  net::testing::Gate& stall = server_.gate();

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    server_.record(req);
    if (req.path == "/stall") {
      auto body = std::make_shared<std::string>(games(2000, "stalled"));
      res.set_content_provider(body->size(), "text/plain", [this, body](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) {
          stall.arrive_and_wait();
          return false;
        }
        return sink.write(body->data(), 4096);
      });
      return;
    }
    std::lock_guard lock(mutex_);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::optional<net::testing::ScopedEnv> env_;
};

struct WebFixture : testing::StateFixture {
  WebServer web;
  WebFixture() { state->http = net::testing::test_client(); }

  json finished_import() {
    EXPECT_TRUE(state->jobs.wait_idle(kPatience));
    return ok("GET", "/api/import/progress");
  }
  uint32_t games_in(const std::string& name) {
    auto db = state->dbs.lock()->get(name);
    EXPECT_TRUE(db.has_value()) << name;
    return db ? (*db)->stats()->games : 0;
  }
};

TEST(WebImportRoutes, RefusalsInTheirOrderLeaveTheSlotFree) {
  WebFixture s;
  ASSERT_TRUE(s.state->dbs.lock()->create("taken").has_value());
  const std::string good = s.web.url("/g.pgn");
  struct Case {
    const char* route;
    std::optional<json> body;
    std::string error;
    // After the refusal: "downloading" when the record was reset first; a
    // refusal before the reset leaves the record as it was.
    const char* phase;
  };
  const Case cases[] = {
      {"/api/import/url", std::nullopt, "veld ontbreekt: url", "idle"},
      {"/api/import/url", json{{"url", 5}}, "veld ontbreekt: url", "idle"},
      {"/api/import/url", json{{"url", "ftp://127.0.0.1/g.pgn"}}, "ongeldige URL", "idle"},
      {"/api/import/url", json{{"url", " " + good}}, "ongeldige URL", "idle"},
      {"/api/import/url", json{{"url", "HTTP://127.0.0.1/g.pgn"}}, "ongeldige URL", "idle"},
      {"/api/import/url", json{{"url", good}, {"db", "nowhere"}}, "database bestaat niet", "downloading"},
      // `create` counts only as the text "1".
      {"/api/import/url", json{{"url", good}, {"db", "nowhere"}, {"create", true}}, "database bestaat niet",
       "downloading"},
      {"/api/import/url", json{{"url", good}, {"db", "nowhere"}, {"create", "yes"}}, "database bestaat niet",
       "downloading"},
      {"/api/import/url", json{{"url", good}, {"db", "taken"}, {"create", "1"}}, "database bestaat al",
       "downloading"},
      {"/api/training/chesscom", std::nullopt, "veld ontbreekt: username", "downloading"},
      {"/api/training/chesscom", json{{"username", ""}}, "gebruikersnaam mag niet leeg zijn", "downloading"},
      {"/api/training/chesscom", json{{"username", "x"}, {"db", "nowhere"}}, "database bestaat niet",
       "downloading"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.route) + " " + (c.body ? c.body->dump() : "no body");
    EXPECT_EQ(s.failure("POST", c.route, c.body), c.error) << what;
    const json progress = s.ok("GET", "/api/import/progress");
    EXPECT_EQ(progress["running"], false) << what;
    EXPECT_EQ(progress["phase"], c.phase) << what;
  }
  EXPECT_FALSE(fs::exists(s.collections / "nowhere.zelk"));
  EXPECT_TRUE(s.web.targets().empty());  // nothing was fetched
}

TEST(WebImportRoutes, AnAddressImportDownloadsThenImportsIntoTheTarget) {
  WebFixture s;
  const std::string pgn = gzip(games(1234, "web"));
  s.web.put("/games.pgn.gz", pgn);

  EXPECT_EQ(s.ok("POST", "/api/import/url", json{{"url", s.web.url("/games.pgn.gz")}, {"db", "Mijn web"}, {"create", "1"}}),
            json({{"started", true}, {"target", "Mijn_web"}}));
  const json progress = s.finished_import();
  EXPECT_EQ(progress["dl_total"], pgn.size());
  EXPECT_EQ(progress["downloaded"], pgn.size());
  EXPECT_EQ(progress["total"], 1234);
  EXPECT_EQ(progress["parsed"], 1234);
  EXPECT_EQ(progress["phase"], "idle");
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["result"]["games"], 1234);
  EXPECT_EQ(progress["result"]["cancelled"], false);
  EXPECT_EQ(progress["result"]["discarded"], false);
  EXPECT_EQ(s.games_in("Mijn_web"), 1234u);
  EXPECT_EQ(s.state->db()->stats()->games, 0u);
  EXPECT_TRUE(temp_files_left().empty());

  // Without a database name the games go into the active one.
  s.web.put("/few.pgn", games(3, "few"));
  EXPECT_EQ(s.ok("POST", "/api/import/url", json{{"url", s.web.url("/few.pgn")}}),
            json({{"started", true}, {"target", "chess"}}));
  EXPECT_EQ(s.finished_import()["result"]["games"], 3);
  EXPECT_EQ(s.state->db()->stats()->games, 3u);
}

// A download that fails ends the job with its message before any import:
// no temporary file is left and the target keeps what it had.
TEST(WebImportRoutes, FailedDownloadsEndTheJobWithTheirMessage) {
  WebFixture s;
  s.web.put("/a.zip", std::string("PK\3\4 zipped", 10));
  s.web.put("/a.7z", std::string("7z\xbc\xaf\x27\x1c rest", 11));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/a.zip", "gecomprimeerd archief — pak eerst uit"},
      {"/a.7z", "gecomprimeerd archief — pak eerst uit"},
      {"/missing", "HTTP status client error (404 Not Found) for url (" + s.web.url("/missing") + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.ok("POST", "/api/import/url", json{{"url", s.web.url(c.path)}, {"db", "leeg"}, {"create", "1"}}),
              json({{"started", true}, {"target", "leeg"}}));
    const json progress = s.finished_import();
    EXPECT_EQ(progress["error"], c.error) << c.path;
    EXPECT_EQ(progress["result"], nullptr) << c.path;
    EXPECT_EQ(progress["done"], true) << c.path;
    EXPECT_EQ(progress["phase"], "idle") << c.path;
    EXPECT_TRUE(temp_files_left().empty()) << c.path;
    // The new collection stays, empty.
    EXPECT_EQ(s.games_in("leeg"), 0u) << c.path;
    ASSERT_TRUE(s.state->dbs.lock()->delete_db("leeg").has_value());
  }
}

// The import cancel route only sets the flag: the slot stays running, and
// a new import is refused, until the job has stored its outcome. The job
// is held at that point by the test holding the record's error lock.
TEST(WebImportRoutes, CancelDuringTheDownloadLeavesTheSlotTakenUntilTheJobEnds) {
  WebFixture s;
  EXPECT_EQ(s.ok("POST", "/api/import/url", json{{"url", s.web.url("/stall")}}),
            json({{"started", true}, {"target", "chess"}}));
  s.web.stall.wait_arrival();
  json progress = s.ok("GET", "/api/import/progress");
  EXPECT_EQ(progress["running"], true);
  EXPECT_EQ(progress["phase"], "downloading");
  EXPECT_EQ(s.failure("POST", "/api/training/chesscom", json{{"username", "x"}}), "er loopt al een import");

  {
    auto error = s.state->import.error.lock();
    EXPECT_EQ(s.ok("POST", "/api/import/cancel"), json({{"cancelling", true}}));
    EXPECT_TRUE(s.state->import.running.load());
    EXPECT_FALSE(s.state->import.done.load());
    EXPECT_FALSE(claim_job(s.state->import, kImportRunning).has_value());
  }
  s.web.stall.open();
  progress = s.finished_import();
  EXPECT_EQ(progress["error"], "download geannuleerd");
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["phase"], "idle");
  EXPECT_TRUE(temp_files_left().empty());
  EXPECT_EQ(s.state->db()->stats()->games, 0u);
}

TEST(WebImportRoutes, ChessComNewestMonthsFirst) {
  WebFixture s;
  json list = json::array();
  for (int m = 1; m <= 4; ++m) {
    const std::string path = fmt::format("/pub/player/magnus%20c/games/2024/{:02}", m);
    list.push_back(s.web.url(path));
    json month = json::array();
    for (const std::string& event : {fmt::format("m{} a", m), fmt::format("m{} b", m)}) {
      month.push_back({{"pgn", games(1, event)}});
    }
    s.web.put(fmt::format("/pub/player/magnus c/games/2024/{:02}", m), json{{"games", month}}.dump());
  }
  s.web.put("/pub/player/magnus c/games/archives", json{{"archives", list}}.dump());
  s.web.put("/pub/player/empty/games/archives", R"({"archives":[]})");

  EXPECT_EQ(s.ok("POST", "/api/training/chesscom", json::parse(R"({"username":"magnus c","months":2})")),
            json({{"started", true}, {"target", "chess"}}));
  json progress = s.finished_import();
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["result"]["games"], 4);
  EXPECT_EQ(progress["total"], 4);
  EXPECT_EQ(progress["downloaded"], 0);
  const std::vector<std::string> expected = {"m4 a", "m4 b", "m3 a", "m3 b"};
  for (uint32_t id = 0; id < expected.size(); ++id) {
    auto game = s.state->db()->game(id);
    ASSERT_TRUE(game.has_value() && game->has_value()) << id;
    EXPECT_EQ((*game)->first.event, expected[id]) << id;
  }
  EXPECT_TRUE(temp_files_left().empty());

  // No archives: an import of nothing. An unknown player: the fetch's
  // failure with its prefix.
  EXPECT_EQ(s.ok("POST", "/api/training/chesscom", json{{"username", "empty"}})["started"], true);
  progress = s.finished_import();
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["result"]["games"], 0);
  EXPECT_EQ(s.ok("POST", "/api/training/chesscom", json{{"username", "nobody"}})["started"], true);
  progress = s.finished_import();
  EXPECT_TRUE(progress["error"].get<std::string>().starts_with("Chess.com ophalen mislukt: ")) << progress.dump();
  EXPECT_EQ(progress["result"], nullptr);
  EXPECT_TRUE(temp_files_left().empty());
}

TEST(PageScanRoute, TheQueryAddressFetchedAndScanned) {
  WebFixture s;
  s.web.put("/list", R"h(<h2 class="ptitle">Giga &amp; more</h2><a data-downloadurl="https://d.org/a.7z?x=1&amp;y=2">)h"
                     R"h(<a data-downloadurl="javascript:alert(1)">)h");
  const std::string query = "/api/lumbra/scan?url=" + s.web.url("/list");
  EXPECT_EQ(s.ok("GET", query),
            json::parse(R"({"downloads":[{"label":"Giga & more","url":"https://d.org/a.7z?x=1&y=2"}]})"));
  EXPECT_EQ(s.failure("GET", "/api/lumbra/scan"), "url ontbreekt");
  EXPECT_EQ(s.failure("GET", "/api/lumbra/scan?url=%20http://x.org/"), "ongeldige URL");
  EXPECT_EQ(s.failure("GET", "/api/lumbra/scan?url=" + s.web.url("/gone")),
            "HTTP status client error (404 Not Found) for url (" + s.web.url("/gone") + ")");
}

}  // namespace
}  // namespace server
