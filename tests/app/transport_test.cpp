// The test HTTP transport: who may ask (Host, Origin, the token and its
// cookie), how requests become commands and answers become responses, the
// page's files, the event streams, whose closing by the page ends the
// analysis and stops the engine's search, what hostile clients get (bodies
// beyond the limits, refusals that end their connection, heads that never
// end) and the export sent as it is written.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json_read.h"
#include "page/page_files.h"
#include "server/app_state.h"
#include "support/db_internals.h"
#include "support/fake_web.h"

#include "served.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::Program;
using testing::kToken;
using testing::Served;
using namespace std::chrono_literals;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

TEST(Transport, OnlyThisServersAddressWithTheTokenGetsIn) {
  Served s;
  const std::string port = std::to_string(s.port());
  const std::string header(transport::kTokenHeader);
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "/api/db-status", {}, 403},
      {"a wrong token", std::string("/api/db-status?token=") + std::string(32, '0'), {}, 403},
      {"a short token", "/api/db-status?token=0123", {}, 403},
      {"a wrong header", "/api/db-status", {{header, "x"}}, 403},
      {"a wrong header beside the right query", std::string("/api/db-status?token=") + kToken, {{header, "x"}}, 403},
      {"the token in the query", std::string("/api/db-status?token=") + kToken, {}, 200},
      {"the header", "/api/db-status", {{header, kToken}}, 200},
      // Browsers send a cookie to every port of the host: it is no key here.
      {"the token as a cookie", "/api/db-status", {{"Cookie", std::string("marolin_token=") + kToken}}, 403},
      {"the name localhost", "/api/db-status", {{header, kToken}, {"Host", "localhost:" + port}}, 200},
      {"another host name", "/api/db-status", {{header, kToken}, {"Host", "evil.example:" + port}}, 403},
      {"another port", "/api/db-status", {{header, kToken}, {"Host", "127.0.0.1:1"}}, 403},
      {"no port", "/api/db-status", {{header, kToken}, {"Host", "127.0.0.1"}}, 403},
      {"our origin", "/api/db-status", {{header, kToken}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"another origin", "/api/db-status", {{header, kToken}, {"Origin", "http://evil.example"}}, 403},
      {"our host on another port", "/api/db-status", {{header, kToken}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"the null origin", "/api/db-status", {{header, kToken}, {"Origin", "null"}}, 403},
      {"asked from our own origin", "/api/db-status", {{header, kToken}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"opened by the user", "/api/db-status", {{header, kToken}, {"Sec-Fetch-Site", "none"}}, 200},
      {"asked from another port", "/api/db-status", {{header, kToken}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"asked from another site", "/api/db-status", {{header, kToken}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      // A state-changing stream, as an image on another port would ask it.
      {"a stream from another port", std::string("/api/engines/install?pkg=stockfish&token=") + kToken,
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {"the page without token", "/", {}, 403},
      {"the page opened from another port", std::string("/?token=") + kToken, {{"Sec-Fetch-Site", "same-site"}}, 403},
      // The script, style sheet and pieces need no token (none are served here).
      {"a public file without token", "/static/js/main.js", {}, 404},
      {"a public file for another port", "/pieces/wK", {{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = s.get(c.path, c.headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // Refused POSTs run nothing: the engine list stays as it was.
  httplib::Client c("127.0.0.1", s.port());
  const std::string add = json{{"name", "x"}, {"path", "/bin/sh"}}.dump();
  for (const httplib::Headers& h : {httplib::Headers{{"Origin", "http://evil.example"}, {header, kToken}},
                                    httplib::Headers{{"Sec-Fetch-Site", "same-site"}, {header, kToken}},
                                    httplib::Headers{{"Cookie", std::string("marolin_token=") + kToken}}}) {
    auto res = c.Post("/api/engines/add", h, add, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  EXPECT_EQ(s.p.api_ok("GET", "/api/engines")["engines"], json::array());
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
    // The page goes with the one policy the window serves too (without the
    // hash of the window's own script); nothing else has one.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              f.path == "/" ? page::content_security_policy() : "");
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
  const httplib::Headers headers = s.with_token({{"Accept-Encoding", "br, gzip, deflate"}});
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


// ---- hostile requests ----

// A plain TCP connection to the transport, for what no HTTP client sends:
// a request that stops halfway, or a body that is announced and never sent.
// `receive_buffer` (bytes), when given, caps what the kernel takes in for
// us before we read it.
class RawConnection {
 public:
  explicit RawConnection(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ >= 0 && receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether the server has answered or closed: something to read, or the end.
  bool heard_from() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One response, head and body (by its Content-Length); what came so far
  // when the server closes or `patience` runs out first.
  std::string read_response(std::chrono::milliseconds patience) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!whole(got)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Everything until the server closes; `ended` tells whether it did
  // before `patience` ran out.
  struct Rest {
    std::string bytes;
    bool ended = false;
  };
  Rest read_to_end(std::chrono::milliseconds patience) { return read_until(patience, [](const std::string&) { return false; }); }
  // What arrives until `enough` holds for it, the server closes, or
  // `patience` runs out.
  Rest read_until(std::chrono::milliseconds patience, const std::function<bool(const std::string&)>& enough) {
    Rest rest;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!enough(rest.bytes)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        rest.ended = true;
        break;
      }
      rest.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return rest;
  }

 private:
  static bool whole(const std::string& got) {
    const std::size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const std::size_t at = got.find("Content-Length: ");
    if (at == std::string::npos || at > head) return true;
    return got.size() >= head + 4 + std::stoul(got.substr(at + 16));
  }

  int fd_;
};

std::string request_head(const Served& s, std::string_view method, std::string_view path, std::string_view more = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}: {}\r\n{}\r\n", method, path, s.here(), transport::kTokenHeader,
                     kToken, more);
}

// A JSON body for the evaluation route of exactly `size` bytes.
std::string breakdown_body(std::size_t size) {
  const std::string head = R"({"fen":"8/8/8/8/8/8/8/K6k w - - 0 1","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Our temporary folders (uploads, pasted text) of this process.
std::size_t temp_folders() {
  std::size_t n = 0;
  const std::string prefix = "marolin-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

TEST(Transport, BodiesBeyondTheLimitAreRefusedBeforeTheyAreHeld) {
  constexpr std::size_t kLimit = 4096;
  Served s({}, {}, kLimit, kLimit);
  httplib::Client c("127.0.0.1", s.port());
  const httplib::Headers token = s.with_token();
  auto chunked = [&](const std::string& path, std::string text) {
    auto body = std::make_shared<std::string>(std::move(text));
    return c.Post(path, token,
                  [body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset < body->size()) sink.write(body->data() + offset, std::min<std::size_t>(1000, body->size() - offset));
                    else sink.done();
                    return true;
                  },
                  "application/json");
  };
  auto compressed = [&](const std::string& path, const std::string& text) {
    httplib::Headers h = token;
    h.emplace("Content-Encoding", "gzip");
    return c.Post(path, h, net::testing::gzip(text), "application/json");
  };
  // An upload: a PGN file of exactly `size` bytes (one game and spaces).
  auto pgn = [](std::size_t size) {
    const std::string game = "[White \"A\"]\n[Black \"B\"]\n\n1. e4 e5 *\n";
    return game + std::string(size - game.size(), ' ');
  };
  const std::string breakdown = "/api/eval/breakdown", import = "/api/import?create=1";
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
    int status;
  } cases[] = {
      {"at the limit", [&] { return c.Post(breakdown, token, breakdown_body(kLimit), "application/json"); }, 200},
      {"one byte more", [&] { return c.Post(breakdown, token, breakdown_body(kLimit + 1), "application/json"); }, 413},
      {"chunked, at the limit", [&] { return chunked(breakdown, breakdown_body(kLimit)); }, 200},
      {"chunked, one byte more", [&] { return chunked(breakdown, breakdown_body(kLimit + 1)); }, 413},
      {"compressed, at the limit", [&] { return compressed(breakdown, breakdown_body(kLimit)); }, 200},
      {"compressed small, beyond the limit once inflated", [&] { return compressed(breakdown, breakdown_body(kLimit + 1)); }, 413},
      {"an upload one byte too large", [&] { return c.Post(import, token, pgn(kLimit + 1), "text/plain"); }, 413},
      {"a chunked upload one byte too large", [&] { return chunked(import, pgn(kLimit + 1)); }, 413},
      {"an upload beyond the limit once inflated", [&] { return compressed(import, pgn(kLimit + 1)); }, 413},
  };
  const std::size_t folders = temp_folders();
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto res = k.send();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status) << res->body;
    if (k.status == 413) {
      EXPECT_EQ(res->body, R"({"error":"verzoek te groot: meer dan 4096 bytes"})");
    } else {
      EXPECT_EQ(json::parse(res->body)["total"]["blended"], 0);
    }
  }
  // A refused upload leaves no file behind.
  EXPECT_EQ(temp_folders(), folders);

  // An upload at the limit is imported from the file it was written to,
  // which the import removes when it is done.
  auto upload = c.Post(import, token, pgn(kLimit), "text/plain");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->body, R"({"started":true,"target":"chess"})");
  EXPECT_TRUE(testing::eventually([&] { return s.p.api_ok("GET", "/api/import/progress")["done"] == true; }));
  EXPECT_EQ(s.p.api_ok("GET", "/api/stats")["games"], 1);
  EXPECT_TRUE(testing::eventually([&] { return temp_folders() == folders; }));

  // Only a POST carries a body.
  RawConnection get(s.port());
  ASSERT_TRUE(get.send(request_head(s, "GET", "/api/db-status", "Content-Length: 5\r\n") + "hello"));
  const std::string refused = get.read_response(testing::kPatience);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"error":"onverwachte inhoud"})")) << refused;
}

TEST(Transport, ABodyAnnouncedBeyondTheLimitIsRefusedAtOnce) {
  Served s;  // the real limits: 1 MiB of JSON, 1 GiB of upload
  // Announced, none of it sent: the answer comes without waiting for it,
  // and tells the client to close.
  struct Case {
    const char* what;
    std::string head;
    std::string error;
  } cases[] = {
      {"a 2 GB upload", request_head(s, "POST", "/api/import?create=1", "Content-Length: 2000000000\r\n"),
       R"({"error":"verzoek te groot: meer dan 1024 MB"})"},
      {"a 2 GB upload that asks first",
       request_head(s, "POST", "/api/import?create=1", "Content-Length: 2000000000\r\nExpect: 100-continue\r\n"),
       R"({"error":"verzoek te groot: meer dan 1024 MB"})"},
      {"2 MB of JSON", request_head(s, "POST", "/api/query", "Content-Length: 2000000\r\n"),
       R"({"error":"verzoek te groot: meer dan 1 MB"})"},
      {"2 MB of JSON that asks first", request_head(s, "POST", "/api/query", "Content-Length: 2000000\r\nExpect: 100-continue\r\n"),
       R"({"error":"verzoek te groot: meer dan 1 MB"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection r(s.port());
    ASSERT_TRUE(r.send(c.head));
    const std::string answer = r.read_response(testing::kPatience);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.error.size()) + "\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(c.error)) << answer;
  }
  // Nothing was imported.
  EXPECT_EQ(s.p.api_ok("GET", "/api/import/progress")["running"], false);
}

TEST(Transport, BodiesHeldAtOnceStayWithinTheirAllowance) {
  constexpr std::size_t kLimit = 64 * 1024;
  Served s({}, {}, kLimit);
  // Requests that stop one byte short of their announced body, as many as
  // the allowance holds at the limit.
  auto half_sent = [&] {
    auto r = std::make_unique<RawConnection>(s.port());
    EXPECT_TRUE(r->send(request_head(s, "POST", "/api/eval/breakdown",
                                     fmt::format("Content-Length: {}\r\n", kLimit)) +
                        breakdown_body(kLimit).substr(0, kLimit - 1)));
    return r;
  };
  httplib::Client c("127.0.0.1", s.port());
  auto small_post = [&] { return c.Post("/api/eval/breakdown", s.with_token(), breakdown_body(100), "application/json"); };
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < transport::kBodiesAtOnce; ++i) held.push_back(half_sent());
    // Once the server has read what they sent, another body gets no room.
    // A probe that comes while they still grow may take room one of them
    // needed, which is then refused: such a one is sent again, so that the
    // allowance fills up with the held ones alone.
    EXPECT_TRUE(testing::eventually([&] {
      for (auto& r : held)
        if (r->heard_from()) r = half_sent();
      auto res = small_post();
      return res && res->status == 503 && res->body == R"({"error":"te veel verzoeken tegelijk"})";
    }));
    // A request without a body is still answered.
    auto status = s.get("/api/db-status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
  }
  // The allowance comes back with the connections.
  EXPECT_TRUE(testing::eventually([&] {
    auto res = small_post();
    return res && res->status == 200;
  }));
}

// The nesting limit of outside JSON, on a request body: at the limit the
// route gets it; one level more is refused with its text, however deep.
TEST(Transport, BodiesNestedBeyondTheLimitAreRefused) {
  Served s;
  // The route reads its position and leaves the extra field alone.
  auto breakdown = [](std::size_t levels) {
    return R"({"fen":"8/8/8/8/8/8/8/K6k w - - 0 1","extra":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  const std::string too_deep =
      json{{"error", "JSON te diep genest: meer dan " + std::to_string(base::kJsonMaxDepth) + " niveaus"}}.dump();
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    bool refused;
  } cases[] = {
      {"at the limit", "/api/eval/breakdown", breakdown(base::kJsonMaxDepth - 1), false},
      {"one level more", "/api/eval/breakdown", breakdown(base::kJsonMaxDepth), true},
      {"bare arrays, one level more", "/api/query",
       std::string(base::kJsonMaxDepth + 1, '[') + std::string(base::kJsonMaxDepth + 1, ']'), true},
      {"a hundred thousand levels", "/api/query", std::string(100000, '[') + std::string(100000, ']'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = s.post(c.path, c.body);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    if (c.refused) {
      EXPECT_EQ(res->status, 400);
      EXPECT_EQ(res->body, too_deep);
    } else {
      EXPECT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(json::parse(res->body)["total"]["blended"], 0);
    }
  }
  // The server lives on.
  EXPECT_EQ(s.get("/api/db-status")->status, 200);
}

// Idle connections and requests that stop halfway hold a thread each while
// they last; the page's own requests still get theirs. Here they last an
// hour: a request of the page that waited for one of them to be let go
// would wait far beyond the test's patience, and every one of them is
// still held once the page has its answers.
TEST(Transport, IdleAndHalfSentConnectionsDoNotHoldUpThePage) {
  constexpr auto kHeld = std::chrono::hours(1);
  testing::TempDir page;
  testing::write_file(page / "index.html", "<!doctype html><title>Brevant</title>");
  Served s(transport::folder_files(page.path()), {}, transport::kMaxBodyBytes, transport::kMaxUploadBytes, kHeld,
           kHeld);
  std::vector<std::unique_ptr<RawConnection>> hostile;
  for (int i = 0; i < 300; ++i) {
    auto r = std::make_unique<RawConnection>(s.port());
    ASSERT_TRUE(r->connected()) << i;
    switch (i % 3) {
      case 0: break;  // idle
      case 1: ASSERT_TRUE(r->send("GET /api/db-status HTTP/1.1\r\nHost: ")); break;
      case 2:
        ASSERT_TRUE(r->send(request_head(s, "POST", "/api/legal", "Content-Length: 1000\r\n") + R"({"fen":")"));
        break;
    }
    hostile.push_back(std::move(r));
  }
  httplib::Client c("127.0.0.1", s.port());
  c.set_connection_timeout(testing::kPatience);
  c.set_read_timeout(testing::kPatience);
  c.set_write_timeout(testing::kPatience);
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
  } cases[] = {
      {"the load screen's question", [&] { return c.Get("/api/db-status", s.with_token()); }},
      {"a route with a body",
       [&] { return c.Post("/api/legal", s.with_token(), json{{"fen", kStart}}.dump(), "application/json"); }},
      {"the page", [&] { return c.Get(std::string("/?token=") + kToken); }},
  };
  for (int round = 0; round < 3; ++round) {
    for (auto& k : cases) {
      SCOPED_TRACE(k.what);
      auto res = k.send();
      ASSERT_TRUE(res) << "the page's answer beside the held connections: " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200) << res->body;
    }
  }
  for (std::size_t i = 0; i < hostile.size(); ++i) EXPECT_FALSE(hostile[i]->heard_from()) << "let go: " << i;
}

// ---- refusals end their connection ----

// A request that adds an engine, so that whether it ran shows in the
// engine list.
std::string hidden_request(const Served& s) {
  const std::string body = R"({"name":"hidden","path":"/bin/sh"})";
  return request_head(s, "POST", "/api/engines/add",
                      fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size())) +
         body;
}

// How many responses `text` holds.
std::size_t responses(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// After a refusal nothing the client sends is read as a request: neither
// the rest of a refused body (empty lines, which a server that reads on
// answers one by one) nor a request hidden in it. The client reads the
// refusal and then the end of the connection. The padding is longer than
// anything a server reads ahead, so some of it is always left after the
// refusal. An answer that refuses nothing keeps the connection.
TEST(Transport, ARefusalEndsItsConnection) {
  constexpr std::size_t kLimit = 4096;
  Served s({}, {}, kLimit, kLimit);
  const std::string hidden = hidden_request(s);
  const std::string padding = [] {
    std::string p;
    for (int i = 0; i < 10000; ++i) p += "\r\n";
    return p;
  }();
  // The padding, the hidden request and more padding.
  const std::string smuggled = padding + hidden + padding;
  auto chunked = [&](std::string_view path) {
    return request_head(s, "POST", path, "Transfer-Encoding: chunked\r\n") + fmt::format("{:x}\r\n", smuggled.size()) +
           smuggled + "\r\n0\r\n\r\n";
  };
  auto announced = [&](std::string_view method, std::string_view path, const std::string& body) {
    return request_head(s, method, path, fmt::format("Content-Length: {}\r\n", body.size())) + body;
  };
  struct Case {
    const char* what;
    std::string sent;
    const char* status;
  } cases[] = {
      {"a chunked JSON body beyond the limit", chunked("/api/legal"), "HTTP/1.1 413 "},
      {"a chunked upload beyond the limit", chunked("/api/import?create=1"), "HTTP/1.1 413 "},
      {"a JSON body announced beyond the limit", announced("POST", "/api/legal", smuggled), "HTTP/1.1 413 "},
      {"a body on a GET", announced("GET", "/api/db-status", smuggled), "HTTP/1.1 400 "},
      // A body within the limit, never read, and the rest after it.
      {"a POST outside the routes", announced("POST", "/elsewhere", padding.substr(0, kLimit)) + smuggled,
       "HTTP/1.1 404 "},
      // Answered by cpp-httplib itself, before our checks see anything.
      {"a target too long", announced("POST", "/api/legal?x=" + std::string(9000, 'x'), smuggled), "HTTP/1.1 414 "},
      {"a request line that does not read", "BREW /pot HTTP/1.1\r\nHost: " + s.here() + "\r\n" + smuggled,
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection r(s.port());
    ASSERT_TRUE(r.send(c.sent));
    const RawConnection::Rest got = r.read_to_end(testing::kPatience);
    EXPECT_TRUE(got.bytes.starts_with(c.status)) << got.bytes.substr(0, 300);
    EXPECT_NE(got.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << got.bytes.substr(0, 300);
    EXPECT_EQ(responses(got.bytes), 1u) << got.bytes.substr(0, 600);
    EXPECT_TRUE(got.ended);
  }
  EXPECT_EQ(s.p.api_ok("GET", "/api/engines")["engines"], json::array());

  // A route's failure (its body read whole) and a page file not found
  // refuse nothing: the next request comes on the same connection.
  RawConnection kept(s.port());
  ASSERT_TRUE(kept.send(announced("POST", "/api/eval/breakdown", "{}")));
  const std::string failed = kept.read_response(testing::kPatience);
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 400 ")) << failed;
  EXPECT_TRUE(failed.ends_with(R"({"error":"veld ontbreekt: fen"})")) << failed;
  ASSERT_TRUE(kept.send(request_head(s, "GET", "/nothing.html")));
  const std::string missing = kept.read_response(testing::kPatience);
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 ")) << missing;
  ASSERT_TRUE(kept.send(request_head(s, "GET", "/api/db-status")));
  const std::string status = kept.read_response(testing::kPatience);
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
}

// ---- the allowance of JSON bodies ----

// A body's share of the allowance stays taken while its command works on
// the parsed body, until the answer is sent: with the database manager
// held, the commands of as many bodies at the limit as the allowance
// holds cannot answer, and a further body is refused meanwhile.
TEST(Transport, AJsonBodyKeepsItsShareUntilItsAnswerIsSent) {
  constexpr std::size_t kLimit = 64 * 1024;
  Program::Start start;
  // Each waiting command holds a runtime worker; the probes need one more.
  start.options.runtime_workers = static_cast<unsigned>(transport::kBodiesAtOnce) + 4;
  Served s({}, std::move(start), kLimit);
  const server::Shared state = s.p.app->slot()->get();
  ASSERT_TRUE(state);
  const std::string select = [&] {
    const std::string head = R"({"name":"chess","pad":")";
    return head + std::string(kLimit - head.size() - 2, 'x') + "\"}";
  }();
  auto send_select = [&] {
    auto r = std::make_unique<RawConnection>(s.port());
    EXPECT_TRUE(r->send(request_head(s, "POST", "/api/databases/select", fmt::format("Content-Length: {}\r\n", kLimit)) +
                        select));
    return r;
  };
  httplib::Client c("127.0.0.1", s.port());
  auto probe = [&] { return c.Post("/api/eval/breakdown", s.with_token(), breakdown_body(100), "application/json"); };

  std::vector<std::unique_ptr<RawConnection>> waiting;
  {
    const auto held = state->dbs.lock();  // until the end of this block
    for (std::size_t i = 0; i < transport::kBodiesAtOnce; ++i) waiting.push_back(send_select());
    // Once their bodies are read and their commands wait, the allowance is
    // full. A probe that comes while they still grow may take room one of
    // them needed, which is then refused: such a one is sent again.
    EXPECT_TRUE(testing::eventually([&] {
      for (auto& r : waiting)
        if (r->heard_from()) r = send_select();
      auto res = probe();
      return res && res->status == 503;
    })) << "the allowance full of waiting bodies";
  }
  for (auto& r : waiting) {
    const std::string answer = r->read_response(testing::kPatience);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
    EXPECT_TRUE(answer.ends_with(R"({"active":"chess"})")) << answer.substr(0, 300);
  }
  // Sent answers give their share back.
  EXPECT_TRUE(testing::eventually([&] {
    auto res = probe();
    return res && res->status == 200;
  }));
}

// ---- the deadline for a request's head ----

// A connection has its deadline to send a request's head, however it
// trickles it; a request whose head came in time may take longer over its
// body. The trickling here is the client under test, a byte a round: a
// head takes some forty seconds to trickle whole, eighty times the
// deadline, so a server late on a busy machine still closes it first.
TEST(Transport, AConnectionHasItsDeadlineToSendARequestsHead) {
  constexpr auto kDeadline = 500ms;
  Served s({}, {}, transport::kMaxBodyBytes, transport::kMaxUploadBytes, kDeadline);
  const std::string line = "GET /api/db-status HTTP/1.1\r\n";
  const std::string head = request_head(s, "GET", "/api/db-status", "X-Pad: " + std::string(4000, 'x') + "\r\n");
  struct Case {
    const char* what;
    std::string at_once;
    std::string trickled;
    bool answered;
  } cases[] = {
      {"the request line a byte at a time", "", head, false},
      {"the headers a byte at a time", line, head.substr(line.size()), false},
      {"the head at once, then the body a byte at a time",
       request_head(s, "POST", "/api/eval/breakdown", "Content-Length: 100\r\n"), breakdown_body(100), true},
  };
  struct Trickler {
    std::unique_ptr<RawConnection> r;
    std::size_t sent = 0;
    bool heard = false;
    RawConnection::Rest got;
  };
  std::vector<Trickler> tricklers;
  for (const auto& c : cases) {
    tricklers.emplace_back().r = std::make_unique<RawConnection>(s.port());
    ASSERT_TRUE(tricklers.back().r->connected());
    if (!c.at_once.empty()) {
      ASSERT_TRUE(tricklers.back().r->send(c.at_once));
    }
  }
  const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
  for (;;) {
    bool all_heard = true;
    for (std::size_t i = 0; i < tricklers.size(); ++i) {
      Trickler& t = tricklers[i];
      if (t.heard) continue;
      if (t.r->heard_from()) {
        t.heard = true;
        if (cases[i].answered) t.got.bytes = t.r->read_response(testing::kPatience);
        else t.got = t.r->read_to_end(testing::kPatience);
        continue;
      }
      all_heard = false;
      if (t.sent < cases[i].trickled.size()) t.r->send(cases[i].trickled.substr(t.sent++, 1));
    }
    if (all_heard || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(10ms);  // the pace of the trickle
  }
  for (std::size_t i = 0; i < tricklers.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Trickler& t = tricklers[i];
    ASSERT_TRUE(t.heard) << "an answer or the end of the connection";
    if (cases[i].answered) {
      EXPECT_TRUE(t.got.bytes.starts_with("HTTP/1.1 200 ")) << t.got.bytes;
      EXPECT_NE(t.got.bytes.find(R"("blended":0)"), std::string::npos) << t.got.bytes;
    } else {
      // Closed before the head was whole: nothing was served.
      EXPECT_LT(t.sent, cases[i].trickled.size());
      EXPECT_EQ(t.got.bytes.find("HTTP/1.1 200 "), std::string::npos) << t.got.bytes;
      EXPECT_TRUE(t.got.ended);
    }
  }
}

// More trickling connections than the transport serves at once hold every
// connection's thread; the page's request, waiting behind them to be
// accepted, is answered once their deadline has closed them.
TEST(Transport, ThePageLoadsWhileMoreTricklersThanConnectionsHoldOn) {
  constexpr auto kDeadline = 1s;
  testing::TempDir page;
  testing::write_file(page / "index.html", "<!doctype html><title>Brevant</title>");
  Served s(transport::folder_files(page.path()), {}, transport::kMaxBodyBytes, transport::kMaxUploadBytes, kDeadline);
  // A head that takes far longer to trickle (over three minutes) than the
  // page waits below: without the deadline the page would wait for them.
  const std::string head = request_head(s, "GET", "/api/db-status", "X-Pad: " + std::string(4000, 'x') + "\r\n");
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (std::size_t i = 0; i < transport::kMaxConnections + 76; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(tricklers.back()->connected()) << i;
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (std::size_t at = 0; !done.load() && at < head.size(); ++at) {
      for (auto& t : tricklers) t->send(head.substr(at, 1));  // fails once the server closed it
      std::this_thread::sleep_for(50ms);  // the pace of the trickle
    }
  });
  httplib::Client c("127.0.0.1", s.port());
  c.set_connection_timeout(testing::kPatience);
  c.set_read_timeout(testing::kPatience);
  auto res = c.Get(std::string("/?token=") + kToken);
  done.store(true);
  trickle.join();
  ASSERT_TRUE(res) << "the page's answer behind the tricklers: " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

// ---- the export ----

// Imports `pgn` into the collection `name` (created) through the upload,
// and waits for the import to end.
void import_into(Served& s, const std::string& name, const std::string& pgn) {
  auto started = s.post("/api/import?create=1&db=" + name, pgn, "text/plain");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  json progress;
  ASSERT_TRUE(testing::eventually([&] {
    progress = s.p.api_ok("GET", "/api/import/progress");
    return progress["done"] == true;
  })) << progress.dump();
  ASSERT_EQ(progress["error"], nullptr) << progress.dump();
}

// The body of a chunked answer; none when its last chunk never came.
std::optional<std::string> dechunked(std::string_view text) {
  std::string body;
  for (;;) {
    const std::size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + eol, size, 16);
    if (ec != std::errc() || end != text.data() + eol) return std::nullopt;
    text.remove_prefix(eol + 2);
    if (size == 0) return text == "\r\n" ? std::optional(body) : std::nullopt;
    if (text.size() < size + 2) return std::nullopt;
    body.append(text.substr(0, size));
    text.remove_prefix(size + 2);
  }
}

// The export's bytes are the route's "pgn", sent chunked as it is written,
// never compressed; a name the route refuses is answered as the route does.
TEST(Transport, TheExportIsTheRoutesTextSentAsItIsWritten) {
  Served s;
  import_into(s, "eigen",
              "[White \"Wit, \\\"Jan\\\"\"]\n[Black \"Zwart\"]\n[Result \"1-0\"]\n\n1. e4 {open} e5 (1... c5 2. Nf3) "
              "2. Qh5 $1 Nc6 3. Bc4 Nf6 4. Qxf7# 1-0\n\n[White \"Ærø\"]\n[Black \"A\"]\n\n1. d4 d5 *\n");
  const json route = s.p.api_ok("GET", "/api/export?db=eigen");
  httplib::Client c("127.0.0.1", s.port());
  c.set_decompress(false);
  auto res = c.Get("/api/export?db=eigen", s.with_token({{"Accept-Encoding", "br, gzip, deflate"}}));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-chess-pgn; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename*=UTF-8''eigen.pgn");
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(res->has_header("Content-Length"));
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body, route["pgn"].get<std::string>());
  EXPECT_NE(res->body.find("{open}"), std::string::npos) << res->body;

  // Without a name: the active database, as the route has it.
  auto active = c.Get("/api/export", s.with_token());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->get_header_value("Content-Disposition"), "attachment; filename*=UTF-8''chess.pgn");
  EXPECT_EQ(active->body, s.p.api_ok("GET", "/api/export")["pgn"].get<std::string>());
  struct Refused {
    const char* target;
    const char* body;
  } refused[] = {{"/api/export?db=onbekend", R"({"error":"database bestaat niet"})"},
                 {"/api/export?db=..%2Fchess", R"({"error":"ongeldige databasenaam"})"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target);
    auto answer = c.Get(r.target, s.with_token());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, r.body);
  }
}

// The first games of a large database reach the client while the rest is
// still being read: a client that reads only the first piece finds the
// export's read of the database still open (the file is larger than what
// the sockets between them can hold, so the walk waits on the client).
// Then the whole file arrives, as the route writes it.
TEST(Transport, TheExportSendsItsFirstGamesWhileTheRestIsStillRead) {
  // Beyond the most the kernel buffers for the server's side of a socket.
  std::size_t buffered = 4 << 20;
  {
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, most = 0;
    if (wmem >> low >> initial >> most) buffered = most;
  }
  const std::string note(1000, 'n');
  std::string pgn;
  for (int i = 0; pgn.size() < 2 * buffered + (2 << 20); ++i)
    pgn += fmt::format("[White \"Speler {}\"]\n[Black \"B\"]\n\n1. e4 {{{}}} e5 2. Nf3 *\n\n", i, note);
  Served s;
  import_into(s, "groot", pgn);
  const server::Shared state = s.p.app->slot()->get();
  ASSERT_TRUE(state);
  const std::shared_ptr<store::Db> db = state->dbs.lock()->get("groot").value();
  ASSERT_FALSE(store::DbInternals::being_read(*db));

  RawConnection r(s.port(), 16 << 10);
  ASSERT_TRUE(r.send(request_head(s, "GET", "/api/export?db=groot")));
  // The head and the first game's text.
  RawConnection::Rest got = r.read_until(testing::kPatience, [](const std::string& text) {
    const std::size_t body = text.find("\r\n\r\n");
    return body != std::string::npos && text.find("[White \"Speler 0\"]", body) != std::string::npos;
  });
  ASSERT_FALSE(got.ended) << got.bytes.substr(0, 300);
  EXPECT_TRUE(store::DbInternals::being_read(*db));

  const RawConnection::Rest rest = r.read_until(testing::kPatience, [](const std::string& text) {
    return text.ends_with("\r\n0\r\n\r\n");
  });
  got.bytes += rest.bytes;
  const std::size_t head = got.bytes.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(got.bytes.substr(0, head).find("\r\nTransfer-Encoding: chunked"), std::string::npos);
  const std::optional<std::string> file = dechunked(std::string_view(got.bytes).substr(head + 4));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, s.p.api_ok("GET", "/api/export?db=groot")["pgn"].get<std::string>());
  EXPECT_TRUE(testing::eventually([&] { return !store::DbInternals::being_read(*db); }));
}

// A game the store cannot read, found after the download has begun, ends
// the connection without the answer's last chunk: the browser then reports
// a failed download instead of saving a file that ends short.
TEST(Transport, AnExportThatFailsMidwayEndsUnfinished) {
  Served s;
  import_into(s, "eigen", "[White \"A\"]\n[Black \"B\"]\n\n1. e4 e5 *\n\n[White \"C\"]\n[Black \"D\"]\n\n1. d4 *\n");
  const server::Shared state = s.p.app->slot()->get();
  ASSERT_TRUE(state);
  const std::shared_ptr<store::Db> db = state->dbs.lock()->get("eigen").value();
  const uint8_t broken[] = {0xff, 0x01};
  ASSERT_TRUE(store::DbInternals::put_game_bytes(*db, 1000, broken).has_value());

  RawConnection r(s.port());
  ASSERT_TRUE(r.send(request_head(s, "GET", "/api/export?db=eigen")));
  const RawConnection::Rest got = r.read_to_end(testing::kPatience);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 ")) << got.bytes;
  const std::size_t head = got.bytes.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.bytes;
  EXPECT_FALSE(dechunked(std::string_view(got.bytes).substr(head + 4))) << got.bytes;
}

}  // namespace
}  // namespace app
