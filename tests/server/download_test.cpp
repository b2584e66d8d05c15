// The database download up to the swap: base address, manifest checks,
// streaming to the part file, decoding and hashing, and what every failure
// leaves on disk. The swap itself is tested in download_swap_test.cpp, the
// decoding on its own in tests/net/download_test.cpp.
#include "server/download.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_web.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using net::testing::FakeServer;
using net::testing::read_file;
using net::testing::ScopedEnv;
using test_support::TempDir;
using net::testing::write_file;

// How the fake download server answers one path.
struct Reply {
  // With the defaults, Reply{} is an empty 200 with a known length. The tests fill the fields by
  // position, as in {Reply::Sized, "gone", 404}, so their order matters.
  enum Mode { Sized, Chunked, CutOff, Stall } mode = Sized;
  std::string body;
  int status = 200;
};

// A download server whose answers the test sets per path; MAROLIN_SYNC_URL
// points at its "/download" while it lives.
class SyncServer {
  FakeServer server_{net::testing::Tls::Good};

 public:
  SyncServer() {
    // One catch-all route looks the path up at request time, so a test can change answers while
    // the server runs.
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
    env_.emplace("MAROLIN_SYNC_URL", (server_.base_url() + "/download").c_str());
  }
  void set(const std::string& path, Reply reply) {
    // Requests are answered on the server's threads while the test thread sets replies, so both
    // sides take the mutex.
    std::lock_guard lock(mutex_);
    // Keys carry the same prefix as the request path: "a.zst" is stored as "/download/a.zst".
    // Setting a path again replaces its earlier answer.
    replies_["/download/" + path] = std::move(reply);
  }
  void set_manifest(const std::string& text) { set("manifest.json", {Reply::Sized, text}); }
  // Bound to the gate inside server_, so server_ has to be declared before it.
  net::testing::Gate& stall = server_.gate();
  std::string base() const { return server_.base_url() + "/download"; }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    // The reply is copied out under the lock and sent without it; otherwise a stalled answer would
    // block set() and every other request.
    Reply r;
    {
      std::lock_guard lock(mutex_);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      r = it->second;
    }
    res.status = r.status;
    // The content providers run after this method has returned, so each lambda shares ownership of
    // the body instead of pointing at a local.
    auto body = std::make_shared<std::string>(std::move(r.body));
    switch (r.mode) {
      case Reply::Sized:
        res.set_content(*body, "application/octet-stream");
        break;
      case Reply::Chunked:
        // No length is announced in this mode. A body of 10000 bytes goes out as 4096, 4096 and
        // 1808, and the call at offset 10000 ends the stream.
        res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return sink.write(body->data() + offset, std::min<size_t>(body->size() - offset, 4096));
        });
        break;
      case Reply::CutOff:  // announces the whole body, sends half, hangs up
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // httplib asks again while announced bytes are missing. For a
                                   // body of 1000 the second call comes with offset 500, and
                                   // returning false breaks the connection off.
                                   if (offset > 0) return false;
                                   return sink.write(body->data(), body->size() / 2);
                                 });
        break;
      case Reply::Stall:  // the first 4 KiB, then waits for the test
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // Once the gate lets go, the answer is false too, so a stalled
                                   // body is never completed.
                                   if (offset > 0) {
                                     stall.arrive_and_wait();
                                     return false;
                                   }
                                   return sink.write(body->data(), std::min<size_t>(body->size(), 4096));
                                 });
        break;
    }
  }

  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  // An optional because the address is put in only after start(), in the constructor's body.
  std::optional<ScopedEnv> env_;
};

std::string manifest_text(const std::string& artifact, const std::string& file, const std::string& sha,
                          std::optional<std::uint64_t> size = std::nullopt) {
  ordered_json entry = {{"file", file}, {"sha256", sha}};
  // Without a size the key is left out altogether, which is how the tests reach the fallback to
  // the announced length.
  if (size) entry["compressed_size"] = *size;
  // The double braces around the artifact make an object with one key; with single braces nlohmann
  // would build an array of the name and the entry.
  ordered_json m = {{"schema_version", 1}, {"created", "2024-05-01T10:00:00Z"}, {"artifacts", {{artifact, entry}}}};
  return m.dump();
}

// Progress as the job's record would keep it.
struct Recorded {
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::vector<std::uint64_t> totals;
  // The callbacks hold a pointer to this object, so it must stay alive and in place for as long as
  // the transfer runs.
  net::TransferProgress sink() {
    return {[this](std::uint64_t t) {
              total = t;
              totals.push_back(t);
            },
            [this](std::uint64_t r) { received = r; }};
  }
};

TEST(SyncBaseUrl, FromTheEnvironmentUnchangedElseTheBuiltInServer) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // A set value comes back as it is, trailing slash included. The byte 0xff cannot occur in UTF-8,
  // and a value holding it counts as unset.
  const Case cases[] = {
      {nullptr, std::string(DEFAULT_SYNC_BASE_URL)},
      {"http://127.0.0.1:9/base/", "http://127.0.0.1:9/base/"},
      {"", ""},
      {"http://h/\xff", std::string(DEFAULT_SYNC_BASE_URL)},
  };
  for (const Case& c : cases) {
    ScopedEnv env("MAROLIN_SYNC_URL", c.value);
    EXPECT_EQ(sync_base_url(), c.expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_TRUE(DEFAULT_SYNC_BASE_URL.starts_with("https://"));
  EXPECT_TRUE(DEFAULT_SYNC_BASE_URL.ends_with("/download"));
}

TEST(SyncHost, TheServerAsTheDialogNamesIt) {
  {
    // The host keeps its port but loses scheme and path. The inner scope ends this override before
    // the next one begins.
    ScopedEnv env("MAROLIN_SYNC_URL", "http://127.0.0.1:9/base/");
    EXPECT_EQ(sync_host(), "127.0.0.1:9");
  }
  ScopedEnv unset("MAROLIN_SYNC_URL", nullptr);
  EXPECT_EQ(sync_host(), "sync.marolin.app");
}

TEST(SyncManifest, SchemaVersionMustBeOne) {
  struct Case {
    const char* manifest;
    std::uint64_t read;
  };
  // Only a non-negative JSON integer is read as a version. 1.0 is parsed as a float, "1" is a
  // string, and these, like a missing key or a manifest that is not an object, read as 0.
  const Case cases[] = {
      {R"({"schema_version":1})", 1},  {R"({"schema_version":2})", 2},   {R"({"schema_version":1.0})", 0},
      {R"({"schema_version":"1"})", 0}, {R"({"schema_version":-1})", 0}, {R"({})", 0},
      {R"([1])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto m = ordered_json::parse(c.manifest);
    EXPECT_EQ(manifest_schema_version(m), c.read);
    auto checked = check_manifest_schema(m);
    if (c.read == 1) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      // The message carries the value as read, so a manifest with 1.0 is reported as server: 0.
      EXPECT_EQ(checked.error(),
                fmt::format("schema-versie komt niet overeen (server: {}, app: 1) — werk de app bij", c.read));
    }
  }
}

TEST(SyncManifest, FetchedExactlyAsServedOrRefused) {
  SyncServer server;
  net::HttpClient client = net::testing::test_client();
  // The keys are not in alphabetical order, so a JSON type that sorts them would fail the
  // comparison. The text has no spaces because dump() writes none.
  const std::string served = R"({"schema_version":1,"created":"2024-05-01","artifacts":{"games":{"file":"g.zst","sha256":"ab"}},"extra":[1,2]})";
  server.set_manifest(served);
  auto m = fetch_sync_manifest(client);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->dump(), served) << "key order and unknown keys kept";

  server.set_manifest(R"({"schema_version":2})");
  EXPECT_EQ(fetch_sync_manifest(client).error(),
            "schema-versie komt niet overeen (server: 2, app: 1) — werk de app bij");
  server.set_manifest("<html>");
  // Only the beginning is compared; the rest of the message is left open.
  EXPECT_TRUE(fetch_sync_manifest(client).error().starts_with("error decoding response body"));
  server.set("manifest.json", {Reply::Sized, "gone", 404});
  EXPECT_EQ(fetch_sync_manifest(client).error(),
            "HTTP status client error (404 Not Found) for url (" + server.base() + "/manifest.json)");

  ScopedEnv empty("MAROLIN_SYNC_URL", "");
  auto unusable = fetch_sync_manifest(client);
  ASSERT_FALSE(unusable);
  EXPECT_NE(unusable.error().find("/manifest.json"), std::string::npos) << unusable.error();
}

TEST(SyncManifest, EntriesAndTheirChecks) {
  struct Case {
    const char* manifest;
    const char* artifact;
    std::string error;  // empty: the entry below
  };
  // A value of the wrong type counts as missing, and 'file' is checked before 'sha256'. Most cases
  // carry no schema_version, because manifest_entry does not look at it.
  const Case cases[] = {
      {R"({"schema_version":1})", "games", "geen 'games' in manifest"},
      {R"({"artifacts":[]})", "games", "geen 'games' in manifest"},
      {R"({"artifacts":{"puzzles":{}}})", "games", "geen 'games' in manifest"},
      {R"({"artifacts":{"games":{"sha256":"aa"}}})", "games", "manifest-entry mist 'file'"},
      {R"({"artifacts":{"games":{"file":7,"sha256":"aa"}}})", "games", "manifest-entry mist 'file'"},
      {R"({"artifacts":{"games":"x"}})", "games", "manifest-entry mist 'file'"},
      {R"({"artifacts":{"games":{"file":"g"}}})", "games", "manifest-entry mist 'sha256'"},
      {R"({"artifacts":{"games":{"file":"g/h.zst","sha256":"aa","compressed_size":12}}})", "games", ""},
      {R"({"artifacts":{"games":{"file":"g/h.zst","sha256":"aa","compressed_size":-12}}})", "games", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto entry = manifest_entry(ordered_json::parse(c.manifest), c.artifact);
    if (!c.error.empty()) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error(), c.error);
    } else {
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_EQ(entry->file, "g/h.zst");
      EXPECT_EQ(entry->sha256, "aa");
      // The expected size follows from the case's own text: 12 is taken over, while -12 gives 0
      // and no error.
      EXPECT_EQ(entry->compressed_size, std::string(c.manifest).find("-12") == std::string::npos ? 12u : 0u);
    }
  }
}

TEST(SyncDownload, FileNamesBesideTheTarget) {
  struct Case {
    const char* target;
    const char* part;
    const char* incoming;
  };
  // The part name always contains .zelk, added when the target has none: mijn gives
  // mijn.zelk.zst.part. The incoming name swaps only the last extension, so a.b.zelk gives
  // a.b.incoming.
  const Case cases[] = {
      {"/d/chess.zelk", "/d/chess.zelk.zst.part", "/d/chess.incoming"},
      {"/d/mijn", "/d/mijn.zelk.zst.part", "/d/mijn.incoming"},
      {"/d/chess-puzzles.zelk", "/d/chess-puzzles.zelk.zst.part", "/d/chess-puzzles.incoming"},
      {"a.b.zelk", "a.b.zelk.zst.part", "a.b.incoming"},
  };
  for (const Case& c : cases) {
    DownloadFiles f = download_files_for(c.target);
    EXPECT_EQ(f.part, fs::path(c.part));
    EXPECT_EQ(f.incoming, fs::path(c.incoming));
  }
}

// Each test starts with an old database at the target and an empty server. It publishes a manifest
// and an artifact, mostly through serve(), and then calls run(), which uses the shared client,
// cancel flag and progress record.
class SyncDownloadTest : public ::testing::Test {
 protected:
  // All members are initialised before this body runs, so dir and old_db can be used although they
  // are declared further down.
  SyncDownloadTest() { write_file(target(), old_db); }
  fs::path target() const { return dir / "chess.zelk"; }
  fs::path puzzles() const { return dir / "chess-puzzles.zelk"; }
  DownloadFiles files() const { return download_files_for(target()); }
  // The callback picks the target from the artifact the download settled on. The parameter hides
  // the member of the same name, which holds the compressed bytes.
  Outcome<VerifiedDownload> run(std::string_view artifact = "games", std::uint64_t max_bytes = MAX_DATABASE_BYTES) {
    return fetch_verified_artifact(
        client, artifact, [this](Artifact a) { return a == Artifact::Games ? target() : puzzles(); }, cancel,
        progress.sink(), max_bytes);
  }
  // Serves `database` compressed as the games artifact.
  void serve(const std::string& database, Reply::Mode mode = Reply::Sized, std::optional<std::uint64_t> size = {}) {
    artifact = net::testing::zstd_compress(database);
    // The digest is that of the database before compression, so it can be checked only against
    // decoded bytes.
    server.set_manifest(manifest_text("games", "v1/games.zelk.zst", net::testing::sha256_hex(database), size));
    server.set("v1/games.zelk.zst", {mode, artifact});
  }

  TempDir dir;
  SyncServer server;
  net::HttpClient client = net::testing::test_client();
  std::atomic<bool> cancel{false};
  Recorded progress;
  const std::string old_db = "the old database";
  const std::string new_db = net::testing::pattern_bytes(3'000'000, 7);
  std::string artifact;
};

TEST_F(SyncDownloadTest, VerifiedIncomingFileBesideTheUntouchedTarget) {
  // 1234 is deliberately not the real compressed size. It shows that the manifest goes before the
  // announced length, and that a wrong size changes only the reported total and does not fail the
  // download.
  serve(new_db, Reply::Sized, 1234);
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->artifact, Artifact::Games);
  EXPECT_EQ(done->target, target());
  EXPECT_EQ(done->incoming, files().incoming);
  EXPECT_TRUE(read_file(done->incoming) == new_db);
  EXPECT_FALSE(fs::exists(files().part)) << "the part file goes once decoded";
  EXPECT_EQ(read_file(target()), old_db) << "the live database is not touched before the swap";
  EXPECT_EQ(progress.total, 1234u) << "compressed_size from the manifest is the total";
  EXPECT_EQ(progress.received, artifact.size());
}

TEST_F(SyncDownloadTest, PuzzlesGoBesideThePuzzleDatabase) {
  // Set up by hand, since serve() publishes under the games name only.
  artifact = net::testing::zstd_compress(new_db);
  server.set_manifest(manifest_text("puzzles", "p.zst", net::testing::sha256_hex(new_db)));
  server.set("p.zst", {Reply::Sized, artifact});
  auto done = run("puzzles");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->target, puzzles());
  EXPECT_EQ(done->incoming, dir / "chess-puzzles.incoming");
  EXPECT_TRUE(read_file(done->incoming) == new_db);
}

TEST_F(SyncDownloadTest, TotalFromTheAnnouncedLengthWhenTheManifestHasNone) {
  serve(new_db, Reply::Sized);
  ASSERT_TRUE(run());
  EXPECT_EQ(progress.total, artifact.size());

  serve(new_db, Reply::Chunked);
  // The incoming file of the first run is still there, so this second run also shows that a
  // leftover does not stop a download.
  progress = {};
  ASSERT_TRUE(run());
  EXPECT_EQ(progress.total, 0u) << "no size in the manifest, no length announced";
  EXPECT_EQ(progress.received, artifact.size()) << "received bytes still count";
}

TEST_F(SyncDownloadTest, FailuresAndWhatTheyLeaveOnDisk) {
  const std::string good_sha = net::testing::sha256_hex(new_db);
  const std::string zst = net::testing::zstd_compress(new_db);
  std::string upper_sha = good_sha;
  // The same digest in capitals: the comparison is case-sensitive, so it must be refused. The cast
  // keeps toupper away from negative values, for which it is undefined.
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string url = server.base() + "/a.zst";

  struct Case {
    std::string name;
    std::string artifact_name;
    std::string manifest;
    Reply reply;
    std::string error;  // the message, or its beginning
    bool part_stays;
    bool incoming_stays;
  };
  // The two flags follow the stage that fails. Errors before the body arrives leave nothing, a
  // broken connection keeps the part file, a decoding error keeps both files, and a wrong digest
  // removes both.
  const Case cases[] = {
      {"schema 2", "games", R"({"schema_version":2,"artifacts":{}})", {}, "schema-versie komt niet overeen (server: 2, app: 1)", false, false},
      {"not listed", "games", manifest_text("puzzles", "a.zst", good_sha), {Reply::Sized, zst}, "geen 'games' in manifest", false, false},
      {"listed but unknown", "chess", manifest_text("chess", "a.zst", good_sha), {Reply::Sized, zst}, "onbekend artefact 'chess'", false, false},
      {"artifact 404", "games", manifest_text("games", "a.zst", good_sha), {Reply::Sized, "", 404},
       "HTTP status client error (404 Not Found) for url (" + url + ")", false, false},
      {"upper-case digest", "games", manifest_text("games", "a.zst", upper_sha), {Reply::Sized, zst},
       "checksum klopt niet — download beschadigd, opnieuw proberen", false, false},
      {"another file's digest", "games", manifest_text("games", "a.zst", net::testing::sha256_hex("x")),
       {Reply::Sized, zst}, "checksum klopt niet — download beschadigd, opnieuw proberen", false, false},
      {"connection cut off", "games", manifest_text("games", "a.zst", good_sha), {Reply::CutOff, zst},
       "error sending request for url (" + url + ")", true, false},
      {"short zstd stream", "games", manifest_text("games", "a.zst", good_sha), {Reply::Sized, zst.substr(0, zst.size() - 100)},
       "zstd: incomplete frame", true, true},
      {"not zstd", "games", manifest_text("games", "a.zst", good_sha), {Reply::Sized, "PK\3\4 a zip file, not zstd"},
       "zstd: Unknown frame descriptor", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases leave files behind on purpose, and the checks below would take those for the next
    // case's own. Removing a file that is not there is no error.
    fs::remove(files().part);
    fs::remove(files().incoming);
    server.set_manifest(c.manifest);
    server.set("a.zst", c.reply);
    auto r = run(c.artifact_name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(fs::exists(files().part), c.part_stays);
    EXPECT_EQ(fs::exists(files().incoming), c.incoming_stays);
    EXPECT_EQ(read_file(target()), old_db);
  }
}

TEST_F(SyncDownloadTest, CancelWhileStreamingRemovesThePartFile) {
  serve(new_db, Reply::Stall);  // the server stops after the first 4 KiB
  bool part_seen = false;
  // Called directly instead of through run(), because the test needs its own progress callback.
  // The callback for the total is left empty, which the download has to accept.
  auto r = fetch_verified_artifact(
      client, "games", [this](Artifact) { return target(); }, cancel,
      {{}, [&](std::uint64_t) {
         // Records that the part file exists by the time bytes are reported; without this, its
         // absence at the end would prove nothing.
         part_seen = fs::exists(files().part);
         cancel = true;  // as the cancel route would, while bytes arrive
       }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(part_seen);
  EXPECT_EQ(r.error(), "download geannuleerd");
  EXPECT_FALSE(fs::exists(files().part));
  EXPECT_FALSE(fs::exists(files().incoming));
  EXPECT_EQ(read_file(target()), old_db);
}

TEST_F(SyncDownloadTest, InflationBeyondTheCeilingIsRefused) {
  // 3u << 20 is 3145728 bytes, three times the ceiling of 1u << 20, or 1048576, used below.
  const std::string zeros(3u << 20, '\0');  // 3 MiB that compress to a few hundred bytes
  serve(zeros);
  // Makes sure that the transfer itself stays far below the ceiling, so the refusal can only come
  // from counting decoded bytes.
  ASSERT_LT(artifact.size(), 4096u);
  auto r = run("games", 1u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "uitgepakte database groter dan 1048576 bytes — download geweigerd");
  EXPECT_FALSE(fs::exists(files().incoming)) << "the oversized output is removed";
  EXPECT_EQ(read_file(target()), old_db);

  // The same file fits under a ceiling of exactly its size.
  auto fits = run("games", zeros.size());
  // The ceiling is inclusive: 3145728 decoded bytes pass under a limit of 3145728.
  ASSERT_TRUE(fits) << fits.error();
}

}  // namespace
}  // namespace server
