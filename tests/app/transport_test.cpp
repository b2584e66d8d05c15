// The test HTTP transport: who may ask (Host, Origin, the token and its
// cookie), how requests become commands and answers become responses, the
// page's files, and the event streams, whose closing by the page ends the
// analysis and stops the engine's search.
#include <gtest/gtest.h>
#include <httplib.h>

#include "served.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::Program;
using testing::kToken;
using testing::Served;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

TEST(Transport, OnlyThisServersAddressWithTheTokenGetsIn) {
  Served s;
  const std::string port = std::to_string(s.port());
  const std::string cookie = std::string(transport::kTokenCookie) + "=" + kToken;
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "/api/db-status", {}, 403},
      {"a wrong token", std::string("/api/db-status?token=") + std::string(32, '0'), {}, 403},
      {"a short token", "/api/db-status?token=0123", {}, 403},
      {"a wrong cookie", "/api/db-status", {{"Cookie", std::string(transport::kTokenCookie) + "=x"}}, 403},
      {"the token in the query", std::string("/api/db-status?token=") + kToken, {}, 200},
      {"the cookie", "/api/db-status", {{"Cookie", "a=b; " + cookie}}, 200},
      {"the name localhost", "/api/db-status", {{"Cookie", cookie}, {"Host", "localhost:" + port}}, 200},
      {"another host name", "/api/db-status", {{"Cookie", cookie}, {"Host", "evil.example:" + port}}, 403},
      {"another port", "/api/db-status", {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}}, 403},
      {"no port", "/api/db-status", {{"Cookie", cookie}, {"Host", "127.0.0.1"}}, 403},
      {"our origin", "/api/db-status", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"another origin", "/api/db-status", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"the null origin", "/api/db-status", {{"Cookie", cookie}, {"Origin", "null"}}, 403},
      {"a page file without token", "/", {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = s.get(c.path, c.headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // A refused POST runs nothing: the engine list stays as it was.
  httplib::Client c("127.0.0.1", s.port());
  auto res = c.Post("/api/engines/add", {{"Origin", "http://evil.example"}, {"Cookie", cookie}},
                    json{{"name", "x"}, {"path", "/bin/sh"}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(s.p.api_ok("GET", "/api/engines")["engines"], json::array());

  // Opening the page with the token sets the cookie for the page's own requests.
  auto first = s.get(std::string("/?token=") + kToken, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_header_value("Set-Cookie"),
            std::string(transport::kTokenCookie) + "=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Transport, RequestsBecomeCommandsAndAnswersResponses) {
  testing::TempDir page;
  testing::write_file(page / "index.html", "<!doctype html><title>Brevant</title>");
  testing::write_file(page / "static/js/main.js", "'use strict';");
  testing::write_file(page / "pieces/wK.svg", "<svg/>");
  testing::write_file(page.path().parent_path() / (page.path().filename().string() + "-secret"), "x");
  Served s(transport::folder_files(page.path()));

  auto status = s.get("/api/db-status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, s.p.call("db_status").text);
  EXPECT_TRUE(status->body.starts_with(R"({"ready":true,"progress":)")) << status->body;

  // api: the path with its query, the body as JSON; a failure is 400 {"error"}.
  auto unknown = s.get("/api/nope?x=1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, R"({"error":"onbekend endpoint: GET /api/nope"})");
  auto missing = s.post("/api/eval/breakdown", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, R"({"error":"veld ontbreekt: fen"})");
  auto breakdown = s.post("/api/eval/breakdown", json{{"fen", "8/8/8/8/8/8/8/K6k w - - 0 1"}}.dump());
  ASSERT_TRUE(breakdown);
  EXPECT_EQ(breakdown->status, 200);
  EXPECT_EQ(json::parse(breakdown->body)["total"]["blended"], 0);

  // The raw PGN post reaches import_pgn with the text as its argument.
  auto import = s.post("/api/import?create=1", "1. e4 e5 *", "text/plain");
  ASSERT_TRUE(import);
  EXPECT_EQ(import->status, 200);
  EXPECT_EQ(import->body, R"({"started":true,"target":"chess"})");

  // The page's files; nothing outside their folder.
  struct File {
    std::string path;
    int status;
    const char* mime;
  } files[] = {{"/", 200, "text/html; charset=utf-8"},
               {"/static/js/main.js", 200, "text/javascript; charset=utf-8"},
               {"/pieces/wK", 200, "image/svg+xml"},
               {"/nothing.html", 404, nullptr},
               {"/../" + page.path().filename().string() + "-secret", 404, nullptr},
               {"/static/../../etc/passwd", 404, nullptr}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto res = s.get(f.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, f.status);
    if (f.mime) {
      EXPECT_EQ(res->get_header_value("Content-Type"), f.mime);
    }
  }
}

// Over loopback a compressed answer only costs time: even a client that
// accepts every encoding gets the page's files and the route answers as they
// stand, byte for byte.
TEST(Transport, AnswersGoOutUncompressedWhateverTheClientAccepts) {
  testing::TempDir page;
  std::string script;
  for (int i = 0; i < 400; ++i) script += "const line" + std::to_string(i) + " = 'the same text again';\n";
  testing::write_file(page / "index.html", "<!doctype html><title>Brevant</title>");
  testing::write_file(page / "static/js/main.js", script);
  Served s(transport::folder_files(page.path()));

  httplib::Client c("127.0.0.1", s.port());
  c.set_decompress(false);  // the bytes as they travel
  const httplib::Headers headers = s.with_cookie({{"Accept-Encoding", "br, gzip, deflate"}});
  struct Case {
    const char* what;
    httplib::Result res;
    std::string expected;
  } cases[] = {
      {"a page file", c.Get("/static/js/main.js", headers), script},
      {"a route answer", c.Get("/api/engines", headers), s.p.call("api", json{{"method", "GET"}, {"path", "/api/engines"}, {"body", nullptr}}).text},
      {"a failing route", c.Post("/api/eval/breakdown", headers, "{}", "application/json"),
       R"({"error":"veld ontbreekt: fen"})"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(k.res) << httplib::to_string(k.res.error());
    EXPECT_FALSE(k.res->has_header("Content-Encoding")) << k.res->get_header_value("Content-Encoding");
    EXPECT_EQ(k.res->body, k.expected);
    EXPECT_EQ(k.res->get_header_value("Content-Length"), std::to_string(k.expected.size()));
  }
}

// The events of a stream: each "data:" payload with its event name.
std::vector<std::pair<std::string, std::string>> events(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string name = "message", data;
    std::string_view block(text.data() + at, end - at);
    while (!block.empty()) {
      const std::size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data += (data.empty() ? "" : "\n") + std::string(line.substr(6));
      if (nl == std::string_view::npos) break;
      block.remove_prefix(nl + 1);
    }
    if (!data.empty()) out.emplace_back(name, data);
    at = end + 2;
  }
  return out;
}

TEST(Transport, EventStreams) {
  testing::FakeEngine engine("fen *\ninfo depth 3 score cp 5 pv e2e4");
  Served s;
  const std::string fen = httplib::detail::encode_query_param(kStart);

  // Without an active engine: the failure as an "error" event.
  auto failed = events(s.stream("/api/eval?fen=" + fen + "&lines=1", [](const std::string&) { return false; }));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], std::make_pair(std::string("error"), std::string(R"({"error":"geen engine actief"})")));

  // An analysis message per event; the page closing the stream ends the
  // command, which stops the engine's search.
  s.p.api_ok("POST", "/api/engines/add", json{{"name", "fake"}, {"path", engine.path()}});
  s.p.api_ok("POST", "/api/engines/select", json{{"name", "fake"}});
  auto got = events(s.stream("/api/eval?fen=" + fen + "&lines=1",
                             [](const std::string& text) { return !events(text).empty(); }));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].first, "message");
  EXPECT_EQ(json::parse(got[0].second)["lines"][0]["pv"], json({"e4"}));
  EXPECT_TRUE(testing::eventually([&] {
    const std::string log = engine.log();
    const auto go = log.rfind("go infinite\n");
    return go != std::string::npos && log.find("stop\n", go) != std::string::npos;
  })) << engine.log();

  // Engine setup: the progress line as plain data, the end as a "done" event.
  auto unknown = events(s.stream("/api/engines/install?pkg=Stockfish", [](const std::string&) { return false; }));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].first, "done");
  EXPECT_EQ(unknown[0].second, R"({"done":true,"error":"onbekend pakket","ok":false})");
  auto linked = events(s.stream("/api/engines/install?pkg=stockfish", [](const std::string&) { return false; }));
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].first, "message");
  EXPECT_TRUE(linked[0].second.starts_with("Automatisch installeren")) << linked[0].second;
  EXPECT_EQ(linked[1].first, "done");

  // A download that cannot start: its failure as the final "done" event.
  auto download = events(s.stream("/api/engines/download?net=BT4", [](const std::string&) { return false; }));
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].first, "done");
  EXPECT_EQ(download[0].second, R"({"done":true,"error":"onbekend netwerk: BT4","ok":false})");
}

}  // namespace
}  // namespace app
