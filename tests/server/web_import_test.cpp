// Address imports and Chess.com fetches against fake servers: the private
// temporary file and what is left of it after every kind of failure, the
// archive refusal, progress, and Chess.com's archive list with its months,
// the user name as one path segment and the addresses that are followed.
#include "server/web_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_web.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using net::testing::FakeServer;
using net::testing::gzip;
using net::testing::read_file;
using net::testing::ScopedEnv;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits and leaves the permissions. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

const std::string kPgn = "[White \"a\"]\n[Black \"b\"]\n\n1. e4 e5 *\n\n";

// Serves one path per kind of answer and downloads from it with a shared client. The handlers
// capture the fixture and read its bodies when a request comes in, and the progress callbacks
// store into its counters.
class AddressDownloadTest : public ::testing::Test {
 protected:
  AddressDownloadTest() {
    auto& s = server.http();
    s.Get("/games.pgn", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
    s.Get("/chunked.pgn", [&](const httplib::Request&, httplib::Response& res) {
      // A chunked answer carries no Content-Length, so the client cannot know the size beforehand.
      // The body goes out in slices of at most 10000 bytes until the offset reaches its end.
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= big.size()) {
          sink.done();
          return true;
        }
        return sink.write(big.data() + offset, std::min<size_t>(big.size() - offset, 10000));
      });
    });
    s.Get("/games.pgn.gz", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(gzipped, "application/gzip");
    });
    // Both the leading bytes and the content type mark this as an archive, as with the 7z answer
    // below.
    s.Get("/a.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("PK\3\4zip content"), "application/zip");
    });
    s.Get("/a.7z", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("7z\xbc\xaf\x27\x1c content"), "application/x-7z-compressed");
    });
    // Shorter than either archive signature, so a check of the first bytes must cope with a body
    // that ends before it has enough of them.
    s.Get("/one-byte", [](const httplib::Request&, httplib::Response& res) { res.set_content("P", "text/plain"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/cut-off", [&](const httplib::Request&, httplib::Response& res) {
      // Announces the full length, sends half and then gives up, so the client has to see a broken
      // transfer and not a short but complete file.
      res.set_content_provider(big.size(), "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        return sink.write(big.data(), big.size() / 2);
      });
    });
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      // Sends 4096 bytes and then waits at the gate, which tells a test that the download is in
      // the middle of its body.
      res.set_content_provider(big.size(), "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) {
          stall.arrive_and_wait();
          return false;
        }
        return sink.write(big.data(), 4096);
      });
    });
    server.start();
  }

  base::Result<fs::path, std::string> fetch(const std::string& path) {
    // The counters are cleared per download because one test fetches several times. The cancel
    // flag is not, so once set it also stops later fetches.
    total = received = 0;
    return download_pgn_to_temp(client, server.base_url() + path, cancel,
                                {[&](std::uint64_t t) { total = t; }, [&](std::uint64_t r) { received = r; }});
  }
  // Our private temporary folder, learnt from one download.
  fs::path private_dir() {
    auto ok = fetch("/one-byte");
    EXPECT_TRUE(ok);
    fs::path dir = ok->parent_path();
    fs::remove(*ok);
    return dir;
  }

  // Declaration order matters here: the gate is taken from the server, and the compressed body is
  // built from the plain one, so each must follow its source.
  FakeServer server{net::testing::Tls::Good};
  net::testing::Gate& stall = server.gate();
  net::HttpClient client = net::testing::test_client();
  std::atomic<bool> cancel{false};
  std::uint64_t total = 0, received = 0;
  // Whole games up to just over 500,000 bytes: 13514 copies of 37 bytes make 500018, which the
  // chunked route sends in 51 slices.
  std::string big = [] {
    std::string s;
    while (s.size() < 500'000) s += kPgn;
    return s;
  }();
  std::string gzipped = gzip(big);
};

TEST_F(AddressDownloadTest, TheBodyGoesToAPrivateFileAsReceived) {
  struct Case {
    std::string path;
    std::string body;
    std::uint64_t announced;
  };
  // The announced size is 0 for the chunked answer. For the gzip file it is the compressed size,
  // as the body is stored without unpacking.
  const Case cases[] = {
      {"/games.pgn", big, big.size()},
      {"/chunked.pgn", big, 0},
      {"/games.pgn.gz", gzipped, gzipped.size()},
      {"/one-byte", "P", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = fetch(c.path);
    ASSERT_TRUE(file) << file.error();
    // Compared inside EXPECT_TRUE so that a failure does not print half a megabyte of games.
    EXPECT_TRUE(read_file(*file) == c.body) << "kept as it came, gzip included";
    EXPECT_EQ(total, c.announced);
    EXPECT_EQ(received, c.body.size());
    std::string name = file->filename();
    EXPECT_TRUE(name.starts_with(fmt::format("marolin-dl-{}-", ::getpid()))) << name;
    EXPECT_TRUE(name.ends_with(".pgn")) << name;
    // Only the owner may read or write the file, and only the owner may enter its folder.
    EXPECT_EQ(mode_of(*file), 0600u);
    EXPECT_EQ(mode_of(file->parent_path()), 0700u);
    EXPECT_TRUE(file->parent_path().filename().string().starts_with(fmt::format("marolin-{}-", ::getpid())));
    fs::remove(*file);
  }
}

TEST_F(AddressDownloadTest, EveryFailureLeavesNoFileBehind) {
  const fs::path dir = private_dir();
  const std::string base = server.base_url();
  struct Case {
    std::string path;
    std::string error;  // the message, or its beginning
  };
  // Messages are compared by their beginning, since the cut-off one ends in the detail of the
  // transport error.
  const Case cases[] = {
      {"/a.zip", "gecomprimeerd archief — pak eerst uit"},
      {"/a.7z", "gecomprimeerd archief — pak eerst uit"},
      {"/missing", "HTTP status client error (404 Not Found) for url (" + base + "/missing)"},
      {"/cut-off", "error sending request for url (" + base + "/cut-off): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = fetch(c.path);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with(c.error)) << file.error();
    // The test never learns the name of a failed file, so it checks that the whole folder is
    // empty.
    EXPECT_TRUE(fs::is_empty(dir)) << "the partial file is removed";
  }

  // A cancel while the body streams, seen at the next piece or tick.
  base::Result<fs::path, std::string> file = fs::path();
  std::thread job([&] { file = fetch("/stall"); });
  // Without this wait the cancel could come before the request and never test a running body. The
  // gate stays closed, so the download must notice the flag while no more data arrives.
  stall.wait_arrival();
  cancel = true;
  job.join();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "download geannuleerd");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(AddressDownloadTest, AFileAtTheOldFixedNameIsNotFollowed) {
  // Another user of /tmp could plant a link at the name every run used to
  // write to; the download must not write through it.
  test_support::TempDir victim_dir;
  fs::path victim = victim_dir / "precious";
  net::testing::write_file(victim, "keep me");
  fs::path planted = fs::temp_directory_path() / fmt::format("marolin-dl-{}.pgn", ::getpid());
  // A link left by an earlier run with the same process id would make create_symlink throw.
  fs::remove(planted);
  fs::create_symlink(victim, planted);
  auto file = fetch("/games.pgn");
  // Removed before the assertion, which would otherwise return early and leave the link in the
  // shared folder. This removes the link, not its target.
  fs::remove(planted);
  ASSERT_TRUE(file) << file.error();
  EXPECT_NE(*file, planted);
  EXPECT_EQ(read_file(victim), "keep me");
  fs::remove(*file);
}

// A fake Chess.com: an archive list per player and games per month, every
// request's raw target and user agent recorded.
class ChessComTest : public ::testing::Test {
 protected:
  ChessComTest() {
    // One handler takes every path and looks up the raw target, so percent-encoding is compared
    // exactly as sent. It runs on a server thread, hence the lock.
    server.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      targets.push_back(req.target);
      agents.push_back(req.get_header_value("User-Agent"));
      auto it = answers.find(req.target);
      if (it == answers.end()) {
        res.status = 404;
        res.set_content(R"({"code":0,"message":"User not found"})", "application/json");
        return;
      }
      res.set_content(it->second, "application/json");
    });
    server.start();
    // The address is known only once the server has started, which is why the variable is held in
    // an optional and set here.
    env.emplace("MAROLIN_CHESSCOM_URL", server.base_url().c_str());
  }

  std::string month_url(int m) const { return fmt::format("{}/pub/player/hikaru/games/2024/{:02}", server.base_url(), m); }
  std::string month_target(int m) const { return fmt::format("/pub/player/hikaru/games/2024/{:02}", m); }
  static std::string game(int month, int n) { return fmt::format("[Event \"m{} g{}\"]\n\n1. e4 *\n", month, n); }

  // Ten months with two games each, plus entries that must not be followed.
  void ten_months(const json& extra_entries = json::array()) {
    json list = json::array();
    for (int m = 1; m <= 10; ++m) {
      list.push_back(month_url(m));
      answers[month_target(m)] = json{{"games", {{{"pgn", game(m, 1)}}, {{"pgn", game(m, 2)}}}}}.dump();
    }
    // Each extra goes in at index 5, between months 5 and 6, so they end up in reverse order in
    // the middle of the list, where stopping at a bad entry would lose months.
    for (const auto& e : extra_entries) list.insert(list.begin() + 5, e);
    answers["/pub/player/hikaru/games/archives"] = json{{"archives", list}}.dump();
  }
  // Each game text gets one more newline, which leaves a blank line before the next game.
  std::string expected(std::initializer_list<int> months) const {
    std::string out;
    for (int m : months) out += game(m, 1) + "\n" + game(m, 2) + "\n";
    return out;
  }
  std::vector<std::string> month_targets() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& t : targets)
      if (!t.ends_with("/archives")) out.push_back(t);
    return out;
  }

  FakeServer server{net::testing::Tls::Good};
  std::optional<ScopedEnv> env;
  net::HttpClient client = net::testing::test_client();
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::map<std::string, std::string> answers;
  std::vector<std::string> targets, agents;
};

TEST_F(ChessComTest, TheNewestMonthsFirst) {
  ten_months();
  struct Case {
    std::uint64_t months;
    std::initializer_list<int> fetched;
  };
  // Zero means all months, and a number above the ten available gives all ten. With 3 the result
  // is months 10, 9 and 8, in that order.
  const Case cases[] = {
      {3, {10, 9, 8}},
      {0, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {50, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {1, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.months);
    // Each case checks only its own requests. The agents are not cleared, so the loop at the end
    // covers the requests of all cases.
    targets.clear();
    auto pgn = fetch_chesscom_pgn(client, "hikaru", c.months, cancel);
    ASSERT_TRUE(pgn) << pgn.error();
    EXPECT_EQ(*pgn, expected(c.fetched));
    std::vector<std::string> want;
    for (int m : c.fetched) want.push_back(month_target(m));
    EXPECT_EQ(month_targets(), want);
  }
  for (const auto& agent : agents) EXPECT_EQ(agent, "marolin/1.0");
}

TEST_F(ChessComTest, OnlyHttpsAddressesOnTheSameHostAreFollowed) {
  const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
  // Two entries that are not text, then plain http on the right port, another port, another host,
  // a file address and a path without a host.
  ten_months(json::array({
      7,
      nullptr,
      "http://127.0.0.1:" + port + "/pub/player/hikaru/games/2024/11",
      "https://127.0.0.1:1/pub/player/hikaru/games/2024/12",
      "https://evil.invalid/pub/player/hikaru/games/2024/13",
      "file:///etc/passwd",
      "/pub/player/hikaru/games/2024/14",
  }));
  auto pgn = fetch_chesscom_pgn(client, "hikaru", 0, cancel);
  ASSERT_TRUE(pgn) << pgn.error();
  EXPECT_EQ(*pgn, expected({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(month_targets().size(), 10u) << "nothing else was requested";

  // The same rule as a table over single entries.
  struct Case {
    std::string url;
    bool followed;
  };
  // Case and an explicit :443 make no difference to the host, but another port does. In the last
  // two https rows the known name is only the start of a longer host name.
  const Case cases[] = {
      {"https://api.chess.com/pub/player/x/games/2024/01", true},
      {"https://API.Chess.com:443/pub/player/x/games/2024/01", true},
      {"http://api.chess.com/pub/player/x/games/2024/01", false},
      {"https://api.chess.com.evil.invalid/pub", false},
      {"https://api.chess.com:8443/pub", false},
      {"https://user@api.chess.com.invalid/pub", false},
      {"api.chess.com/pub", false},
  };
  for (const Case& c : cases) {
    auto got = followable_archives(nlohmann::ordered_json{{"archives", {c.url}}}, "https://api.chess.com");
    EXPECT_EQ(got.size() == 1, c.followed) << c.url;
  }
}

TEST_F(ChessComTest, TheUserNameIsOnePathSegment) {
  struct Case {
    std::string name;
    std::string segment;
  };
  // Dots are encoded too, so ".." cannot climb out of the path. A percent sign becomes %25, which
  // keeps "%41" from turning into "A", and text outside ASCII is encoded per UTF-8 byte.
  const Case cases[] = {
      {"hikaru", "hikaru"},
      {"Magnus_Carlsen-2", "Magnus_Carlsen-2"},
      {"a b", "a%20b"},
      {"../../admin", "%2E%2E%2F%2E%2E%2Fadmin"},
      {"x?y#z&w=1", "x%3Fy%23z%26w%3D1"},
      {"%41", "%2541"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_segment(c.name), c.segment) << c.name;

  // Stored under the encoded target, so a client that resolved the dots would get a 404 instead.
  answers["/pub/player/%2E%2E%2F%2E%2E%2Fadmin/games/archives"] = R"({"archives":[]})";
  auto pgn = fetch_chesscom_pgn(client, "../../admin", 0, cancel);
  ASSERT_TRUE(pgn) << pgn.error();
  EXPECT_EQ(targets, std::vector<std::string>{"/pub/player/%2E%2E%2F%2E%2E%2Fadmin/games/archives"});
}

TEST_F(ChessComTest, FailuresAndEmptyAnswers) {
  answers["/pub/player/nobody-here/games/archives"] = R"({"archives":[]})";
  answers["/pub/player/no-key/games/archives"] = R"({"other":1})";
  answers["/pub/player/odd-games/games/archives"] =
      json{{"archives", {server.base_url() + "/m/odd"}}}.dump();
  // Only the last entry has a text under pgn. The number, the missing key and the bare string are
  // skipped without failing the month.
  answers["/m/odd"] = R"({"games":[{"pgn":7},{"white":"x"},"text",{"pgn":"[Event \"ok\"]\n\n*"}]})";
  answers["/pub/player/bad-month/games/archives"] = json{{"archives", {server.base_url() + "/m/bad"}}}.dump();
  // Not JSON: one unreadable month fails the whole fetch, unlike an odd entry within a month.
  answers["/m/bad"] = "<html>";
  const std::string base = server.base_url();

  struct Case {
    std::string user;
    std::string result;  // the text, or
    std::string error;   // the beginning of the message
  };
  // An empty error marks an expected success. No archives and no archives key both give empty
  // text, not a failure.
  const Case cases[] = {
      {"nobody-here", "", ""},
      {"no-key", "", ""},
      {"odd-games", "[Event \"ok\"]\n\n*\n", ""},
      {"unknown-user", "",
       "Chess.com ophalen mislukt: HTTP status client error (404 Not Found) for url (" + base +
           "/pub/player/unknown-user/games/archives)"},
      {"bad-month", "", "Chess.com ophalen mislukt: error decoding response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto pgn = fetch_chesscom_pgn(client, c.user, 0, cancel);
    if (c.error.empty()) {
      ASSERT_TRUE(pgn) << pgn.error();
      EXPECT_EQ(*pgn, c.result);
    } else {
      ASSERT_FALSE(pgn);
      EXPECT_TRUE(pgn.error().starts_with(c.error)) << pgn.error();
    }
  }

  // Set last because nothing resets it. The months are all available, so the flag alone explains
  // the failure.
  cancel = true;
  ten_months();
  EXPECT_EQ(fetch_chesscom_pgn(client, "hikaru", 0, cancel).error(), "download geannuleerd");
}

TEST(ChessComBaseUrl, FromTheEnvironmentElseChessCom) {
  {
    // A null value removes the variable, so the default holds even where the environment sets one.
    // The block ends this before the next value is set.
    ScopedEnv unset("MAROLIN_CHESSCOM_URL", nullptr);
    EXPECT_EQ(chesscom_base_url(), "https://api.chess.com");
  }
  ScopedEnv set("MAROLIN_CHESSCOM_URL", "https://127.0.0.1:8443");
  EXPECT_EQ(chesscom_base_url(), "https://127.0.0.1:8443");
}

TEST(ChessComTemp, TheCollectedTextInAPrivateFile) {
  // The text is already complete in memory here, so there is no progress or cancel, but the file
  // must be as private as a downloaded one.
  auto file = write_chesscom_temp(kPgn);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(read_file(*file), kPgn);
  EXPECT_TRUE(file->filename().string().starts_with(fmt::format("marolin-cc-{}-", ::getpid())));
  EXPECT_EQ(mode_of(*file), 0600u);
  fs::remove(*file);
}

}  // namespace
}  // namespace server
