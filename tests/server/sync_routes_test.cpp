// The database download through its routes: the manifest route, the start
// route's refusals, a games download swapped in through the manager (the
// old file archived, its handle still working, the start-position cache
// cleared), a puzzles download that leaves the cache alone, failures that
// leave the live databases untouched, and a cancel that leaves the job
// running until it has stored its outcome. The download server is a fake
// on 127.0.0.1 reached through MAROLIN_SYNC_URL.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_web.h"
#include "server/jobs.h"
#include "server_fixture.h"
#include "store/db.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::kPatience;

// A download server with the answers the test puts in; "/download" is its
// base address. A path put in with `stalled` sends its first 4 KiB and
// then waits at `stall` until the test opens it.
class DownloadServer {
  net::testing::FakeServer server_{net::testing::Tls::Good};

 public:
  DownloadServer() {
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
    env_.emplace("MAROLIN_SYNC_URL", (server_.base_url() + "/download").c_str());
  }
  void put(const std::string& path, std::string body, bool stalled = false) {
    std::lock_guard lock(mutex_);
    files_["/download/" + path] = {std::move(body), stalled};
  }
  net::testing::Gate& stall = server_.gate();
  // The start route's answer: started, and the server the dialog names.
  json started() const {
    const std::string base = server_.base_url();
    return json{{"host", base.substr(base.find("://") + 3)}, {"started", true}};
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::pair<std::string, bool> file;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    if (!file.second) {
      res.set_content(file.first, "application/octet-stream");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(file.first));
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 stall.arrive_and_wait();
                                 return false;
                               }
                               return sink.write(body->data(), std::min<size_t>(body->size(), 4096));
                             });
  }

  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, bool>> files_;
  std::optional<net::testing::ScopedEnv> env_;
};

// The bytes of a closed database file holding `games` games.
std::string database_bytes(const fs::path& folder, int games) {
  const fs::path path = folder / "made.zelk";
  {
    auto db = store::Db::open(path.string());
    EXPECT_TRUE(db.has_value());
    std::string pgn;
    for (int i = 0; i < games; ++i) pgn += "[White \"A\"]\n[Black \"B\"]\n\n1. d4 d5 *\n\n";
    pgn::MemorySource source(pgn);
    EXPECT_TRUE((*db)->import_batched(source, 50000, nullptr).has_value());
  }
  std::string bytes = net::testing::read_file(path);
  fs::remove(path);
  return bytes;
}

std::string manifest(const std::string& artifact, const std::string& file, const std::string& sha,
                     std::optional<uint64_t> size = std::nullopt) {
  json entry = {{"file", file}, {"sha256", sha}};
  if (size) entry["compressed_size"] = *size;
  return json{{"schema_version", 1}, {"created", "2024-05-01T10:00:00Z"}, {"artifacts", {{artifact, entry}}}}.dump();
}

struct SyncFixture : testing::StateFixture {
  DownloadServer server;
  SyncFixture() { state->http = net::testing::test_client(); }

  json finished_download() {
    EXPECT_TRUE(state->jobs.wait_idle(kPatience));
    return ok("GET", "/api/sync/download/progress");
  }
  bool cache_filled() { return state->start_cache.lookup().answer != nullptr; }
  void fill_cache() { state->start_cache.fill(state->start_cache.lookup().generation, json{{"moves", 1}}); }
  // No part or incoming file of either database is left beside them.
  void expect_no_leftovers() {
    for (const char* name : {"chess.zelk.zst.part", "chess.incoming", "chess-puzzles.zelk.zst.part",
                             "chess-puzzles.incoming"}) {
      EXPECT_FALSE(fs::exists(root / name)) << name;
    }
  }
};

TEST(SyncRoutes, TheManifestAsReceivedOnceItsSchemaIsRight) {
  SyncFixture s;
  const std::string text = manifest("games", "g.zst", "ab", 10);
  s.server.put("manifest.json", text);
  EXPECT_EQ(s.ok("GET", "/api/sync/manifest"), json::parse(text));

  struct Case {
    const char* manifest;
    const char* error;
  };
  const Case cases[] = {
      {R"({"schema_version":2,"artifacts":{}})",
       "schema-versie komt niet overeen (server: 2, app: 1) — werk de app bij"},
      {R"({"artifacts":{}})", "schema-versie komt niet overeen (server: 0, app: 1) — werk de app bij"},
      {R"({"schema_version":"1"})", "schema-versie komt niet overeen (server: 0, app: 1) — werk de app bij"},
  };
  for (const Case& c : cases) {
    s.server.put("manifest.json", c.manifest);
    EXPECT_EQ(s.failure("GET", "/api/sync/manifest"), c.error) << c.manifest;
  }
  s.server.put("manifest.json", "not json");
  EXPECT_TRUE(s.failure("GET", "/api/sync/manifest").starts_with("error decoding response body"));
}

TEST(SyncRoutes, AGamesDownloadReplacesTheMainDatabase) {
  SyncFixture s;
  const std::string database = database_bytes(s.root, 3);
  const std::string compressed = net::testing::zstd_compress(database);
  s.server.put("manifest.json", manifest("games", "v1/games.zelk.zst", net::testing::sha256_hex(database),
                                         compressed.size()));
  s.server.put("v1/games.zelk.zst", compressed);
  std::shared_ptr<store::Db> old_main = s.state->db();
  pgn::MemorySource one("[White \"Old\"]\n[Black \"B\"]\n\n1. e4 *\n\n");
  ASSERT_TRUE(old_main->import_batched(one, 50000, nullptr).has_value());
  s.fill_cache();

  // A refused start leaves the slot free for the next.
  EXPECT_EQ(s.failure("POST", "/api/sync/download"), "veld ontbreekt: artifact");
  EXPECT_EQ(s.failure("POST", "/api/sync/download", json{{"artifact", 1}}), "veld ontbreekt: artifact");
  EXPECT_FALSE(s.state->sync_dl.running.load());
  EXPECT_EQ(s.ok("POST", "/api/sync/download", json{{"artifact", "games"}}), s.server.started());

  const json progress = s.finished_download();
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["parsed"], compressed.size());
  EXPECT_EQ(progress["total"], compressed.size());
  ASSERT_TRUE(progress["result"]["archived"].is_string()) << progress.dump();
  const fs::path archived = progress["result"]["archived"].get<std::string>();
  EXPECT_EQ(progress["result"], json({{"archived", archived.string()}, {"artifact", "games"},
                                      {"bytes", compressed.size()}}));

  EXPECT_EQ(archived.parent_path(), s.root / "archive");
  EXPECT_TRUE(fs::exists(archived));
  EXPECT_EQ(s.state->db()->stats()->games, 3u);
  EXPECT_EQ(old_main->stats()->games, 1u);  // whoever held the old file still reads it
  EXPECT_FALSE(s.cache_filled());
  s.expect_no_leftovers();
}

TEST(SyncRoutes, APuzzlesDownloadLeavesTheStartCacheAlone) {
  SyncFixture s;
  const std::string database = database_bytes(s.root, 2);
  const std::string compressed = net::testing::zstd_compress(database, /*with_size=*/false);
  // No compressed_size: the total is the announced length.
  s.server.put("manifest.json", manifest("puzzles", "p.zst", net::testing::sha256_hex(database)));
  s.server.put("p.zst", compressed);
  s.fill_cache();
  const store::Db* main_before = s.state->db().get();

  EXPECT_EQ(s.ok("POST", "/api/sync/download", json{{"artifact", "puzzles"}}), s.server.started());
  const json progress = s.finished_download();
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["total"], compressed.size());
  EXPECT_EQ(progress["result"]["artifact"], "puzzles");
  EXPECT_EQ(s.state->puzzles_db()->stats()->games, 2u);
  EXPECT_EQ(s.state->db().get(), main_before);
  EXPECT_TRUE(s.cache_filled());
  s.expect_no_leftovers();
}

// Every failure ends the job with its message and leaves the live
// databases, their files and the cache as they were.
TEST(SyncRoutes, FailuresLeaveTheLiveDatabasesUntouched) {
  SyncFixture s;
  const std::string database = database_bytes(s.root, 2);
  const std::string compressed = net::testing::zstd_compress(database);
  std::string upper = net::testing::sha256_hex(database);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s.server.put("a.zst", compressed);
  s.server.put("junk.zst", "this is no zstd frame at all");

  struct Case {
    const char* name;
    std::string manifest;
    std::string artifact;
    std::string error;
  };
  const Case cases[] = {
      {"upper-case digest", manifest("games", "a.zst", upper), "games",
       "checksum klopt niet — download beschadigd, opnieuw proberen"},
      {"not in the manifest", manifest("games", "a.zst", upper), "extra", "geen 'extra' in manifest"},
      {"listed but unknown", manifest("extra", "a.zst", net::testing::sha256_hex(database)), "extra",
       "onbekend artefact 'extra'"},
      {"entry without file", R"({"schema_version":1,"artifacts":{"games":{"sha256":"ab"}}})", "games",
       "manifest-entry mist 'file'"},
      {"entry without digest", R"({"schema_version":1,"artifacts":{"games":{"file":"a.zst"}}})", "games",
       "manifest-entry mist 'sha256'"},
      {"other schema", R"({"schema_version":2})", "games",
       "schema-versie komt niet overeen (server: 2, app: 1) — werk de app bij"},
  };
  const std::string main_bytes = net::testing::read_file(s.main);
  const store::Db* main_before = s.state->db().get();
  s.fill_cache();
  for (const Case& c : cases) {
    s.server.put("manifest.json", c.manifest);
    EXPECT_EQ(s.ok("POST", "/api/sync/download", json{{"artifact", c.artifact}}), s.server.started());
    const json progress = s.finished_download();
    EXPECT_EQ(progress["error"], c.error) << c.name;
    EXPECT_EQ(progress["result"], nullptr) << c.name;
    EXPECT_EQ(progress["done"], true) << c.name;
    EXPECT_EQ(progress["running"], false) << c.name;
    s.expect_no_leftovers();
  }

  // A stream that is no zstd frame fails while decoding.
  s.server.put("manifest.json", manifest("games", "junk.zst", net::testing::sha256_hex(database)));
  EXPECT_EQ(s.ok("POST", "/api/sync/download", json{{"artifact", "games"}}), s.server.started());
  const json junk = s.finished_download();
  EXPECT_TRUE(junk["error"].is_string() && !junk["error"].get<std::string>().empty()) << junk.dump();
  EXPECT_EQ(junk["result"], nullptr);

  EXPECT_EQ(net::testing::read_file(s.main), main_bytes);
  EXPECT_EQ(s.state->db().get(), main_before);
  EXPECT_FALSE(fs::exists(s.root / "archive"));
  EXPECT_TRUE(s.cache_filled());
}

// The cancel route only sets the flag: the record reads running (and a new
// start is refused) until the job itself has stored its outcome. The job
// is held at that point by the test holding the record's error lock.
TEST(SyncRoutes, CancelLeavesTheJobRunningUntilItHasStoredItsOutcome) {
  SyncFixture s;
  const std::string database = database_bytes(s.root, 2);
  const std::string compressed = net::testing::zstd_compress(net::testing::pattern_bytes(1 << 20));
  s.server.put("manifest.json", manifest("games", "big.zst", net::testing::sha256_hex(database)));
  s.server.put("big.zst", compressed, /*stalled=*/true);
  const std::string main_bytes = net::testing::read_file(s.main);

  EXPECT_EQ(s.ok("POST", "/api/sync/download", json{{"artifact", "games"}}), s.server.started());
  s.server.stall.wait_arrival();  // 4 KiB streamed, the rest held back
  EXPECT_EQ(s.failure("POST", "/api/sync/download", json{{"artifact", "games"}}), "er loopt al een download");
  json progress = s.ok("GET", "/api/sync/download/progress");
  EXPECT_EQ(progress["running"], true);
  EXPECT_EQ(progress["done"], false);

  {
    auto error = s.state->sync_dl.error.lock();
    EXPECT_EQ(s.ok("POST", "/api/sync/download/cancel"), json({{"cancelling", true}}));
    EXPECT_TRUE(s.state->sync_dl.running.load());
    EXPECT_FALSE(s.state->sync_dl.done.load());
    EXPECT_FALSE(claim_job(s.state->sync_dl, kDownloadRunning).has_value());
  }
  s.server.stall.open();
  progress = s.finished_download();
  EXPECT_EQ(progress["error"], "download geannuleerd");
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["running"], false);
  EXPECT_FALSE(fs::exists(s.root / "chess.zelk.zst.part"));
  EXPECT_EQ(net::testing::read_file(s.main), main_bytes);

  // The next start clears the flag.
  s.server.put("big.zst", net::testing::zstd_compress(database));
  EXPECT_EQ(s.ok("POST", "/api/sync/download", json{{"artifact", "games"}}), s.server.started());
  progress = s.finished_download();
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["result"]["artifact"], "games");
}

}  // namespace
}  // namespace server
