// The HTTPS client against fake servers on 127.0.0.1: bodies in each form,
// status and decoding errors, certificate checks, redirect limits, streamed
// bodies, cancel, stalled and slow servers.
#include "net/http_client.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_web.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Tls;

void plain_routes(httplib::Server& s) {
  s.Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("h\xc3\xa9llo", "text/plain"); });
  s.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) { res.set_content("a\xff" "b", "text/plain"); });
  s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"b":1,"a":[true,null]})", "application/json");
  });
  s.Get("/not-json", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
  // Nested far beyond what any service sends: refused, never built.
  s.Get("/deep-json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
  });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such page", "text/plain");
  });
  s.Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
}

TEST(HttpClient, BodiesAsBytesTextAndJsonOverHttps) {
  FakeServer server(Tls::Good);
  plain_routes(server.http());
  server.start();
  HttpClient client = testing::test_client();
  std::string base = server.base_url();

  auto bytes = get_bytes(client, base + "/bad-utf8");
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, "a\xff" "b");
  auto text = get_text(client, base + "/bad-utf8");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "a\xef\xbf\xbd" "b") << "invalid UTF-8 becomes U+FFFD";
  EXPECT_EQ(get_text(client, base + "/text").value_or(""), "h\xc3\xa9llo");
  auto json = get_json(client, base + "/json");
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(json->dump(), R"({"b":1,"a":[true,null]})") << "key order as received";
}

TEST(HttpClient, UnsuccessfulAnswersAreErrors) {
  FakeServer server;
  plain_routes(server.http());
  server.start();
  std::string base = server.base_url();
  HttpClient client;

  struct Case {
    std::string path;
    bool as_json;
    HttpErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"/missing", false, HttpErrorKind::Status,
       "HTTP status client error (404 Not Found) for url (" + base + "/missing)"},
      {"/boom", true, HttpErrorKind::Status,
       "HTTP status server error (500 Internal Server Error) for url (" + base + "/boom)"},
      {"/not-json", true, HttpErrorKind::Decode, "error decoding response body: "},
      {"/deep-json", true, HttpErrorKind::Decode, "error decoding response body: JSON te diep genest: meer dan 256 niveaus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpError e = c.as_json ? get_json(client, base + c.path).error() : get_bytes(client, base + c.path).error();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_TRUE(e.text().starts_with(c.text)) << e.text();
  }

  // `send` hands over any answer with its status and body.
  auto raw = send(client, HttpRequest{"GET", base + "/boom", {}, {}});
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->status, 500);
  EXPECT_EQ(raw->body, "boom");
}

TEST(HttpClient, TransportFailuresNameTheAddress) {
  // A port that was just free: nothing listens there.
  int port;
  {
    FakeServer probe;
    probe.start();
    port = std::stoi(probe.base_url().substr(probe.base_url().rfind(':') + 1));
  }
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = get_bytes(client, url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Transport);
  EXPECT_TRUE(refused.error().text().starts_with("error sending request for url (" + url + "): "))
      << refused.error().text();

  auto empty = get_bytes(client, "/manifest.json");
  ASSERT_FALSE(empty) << "an address without scheme and host";
  EXPECT_TRUE(empty.error().text().find("/manifest.json") != std::string::npos) << empty.error().text();

  for (const char* other : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto r = get_bytes(client, other);
    EXPECT_FALSE(r) << other << " must not be fetched";
  }
}

TEST(HttpClient, CertificatesAreVerified) {
  struct Case {
    const char* name;
    Tls tls;
    std::string ca_file;  // empty: the system's roots
    bool ok;
  };
  const Case cases[] = {
      {"trusted authority, right host", Tls::Good, testing::good_cert().cert.string(), true},
      {"self-signed, system roots", Tls::Good, "", false},
      {"trusted authority, wrong host name", Tls::WrongHost, testing::wrong_host_cert().cert.string(), false},
      {"another authority", Tls::Good, testing::wrong_host_cert().cert.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.tls);
    plain_routes(server.http());
    server.start();
    HttpClient client;
    client.ca_file = c.ca_file;
    auto r = get_text(client, server.base_url() + "/text");
    EXPECT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
    if (!r) {
      EXPECT_EQ(r.error().kind, HttpErrorKind::Transport);
    }
  }
}

TEST(HttpClient, RedirectsAtMostFiveAndOnlyToHttp) {
  FakeServer plain;
  plain_routes(plain.http());
  plain.start();
  FakeServer server(Tls::Good);
  auto& s = server.http();
  s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0)
      res.set_content("arrived", "text/plain");
    else
      res.set_redirect("/hop/" + std::to_string(left - 1));
  });
  std::string plain_base = plain.base_url();
  s.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_base + "/text"); });
  s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  server.start();

  struct Case {
    std::string path;
    std::string body;    // expected body, or
    std::string reason;  // part of libcurl's reason for refusing
  };
  const Case cases[] = {
      {"/hop/5", "arrived", ""},
      {"/hop/6", "", "Maximum (5) redirects followed"},
      {"/to-plain", "h\xc3\xa9llo", ""},
      {"/to-ftp", "", "not supported"},
      {"/to-file", "", "not supported"},
  };
  HttpClient client = testing::test_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get_text(client, server.base_url() + c.path);
    if (!c.reason.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().kind, HttpErrorKind::Transport);
      EXPECT_NE(r.error().detail.find(c.reason), std::string::npos) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.body);
    }
  }
}

// What a sink saw of a streamed body.
struct Seen {
  int starts = 0;
  std::optional<std::uint64_t> announced;
  std::string body;
  size_t pieces = 0;
};

BodySink recording_sink(Seen& seen) {
  BodySink sink;
  sink.start = [&seen](std::optional<std::uint64_t> n) -> base::Result<void, std::string> {
    ++seen.starts;
    seen.announced = n;
    return {};
  };
  sink.piece = [&seen](std::span<const char> p) -> base::Result<void, std::string> {
    seen.body.append(p.data(), p.size());
    ++seen.pieces;
    return {};
  };
  return sink;
}

TEST(HttpClient, StreamedBodiesWithAndWithoutLength) {
  const std::string big = testing::pattern_bytes(3'000'000);
  FakeServer server;
  auto& s = server.http();
  s.Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(big.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(big.data() + offset, std::min<size_t>(length, 65536));
                               return true;
                             });
  });
  s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      sink.write(big.data() + offset, std::min<size_t>(big.size() - offset, 100'000));
      return true;
    });
  });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  plain_routes(s);
  server.start();
  HttpClient client;

  struct Case {
    std::string path;
    std::optional<std::uint64_t> announced;
    std::string body;
  };
  const Case cases[] = {
      {"/sized", big.size(), big},
      {"/chunked", std::nullopt, big},
      {"/empty", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Seen seen;
    auto r = get_stream(client, server.base_url() + c.path, recording_sink(seen));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(seen.starts, 1);
    EXPECT_EQ(seen.announced, c.announced);
    EXPECT_TRUE(seen.body == c.body);
  }

  // An unsuccessful answer reaches the sink not at all.
  Seen seen;
  auto missing = get_stream(client, server.base_url() + "/missing", recording_sink(seen));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HttpErrorKind::Status);
  EXPECT_EQ(seen.starts, 0);
  EXPECT_EQ(seen.pieces, 0u);

  // A sink that refuses a piece stops the transfer with its own message.
  BodySink refusing;
  size_t pieces = 0;
  refusing.piece = [&](std::span<const char>) -> base::Result<void, std::string> {
    ++pieces;
    return base::fail(std::string("disk full"));
  };
  auto refused = get_stream(client, server.base_url() + "/sized", refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Sink);
  EXPECT_EQ(refused.error().text(), "disk full");
  EXPECT_EQ(pieces, 1u);
}

// Handlers that stop before the answer or after its first piece until the
// test lets them go.
struct StallingServer {
  FakeServer server;
  testing::Gate& before_headers = server.gate();
  testing::Gate& mid_body = server.gate();

  StallingServer() {
    auto& s = server.http();
    s.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      before_headers.arrive_and_wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        mid_body.arrive_and_wait();
        sink.done();
        return true;
      });
    });
    // 16 bytes every 100 ms: far below 1 KiB/s.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 16 * 1000) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        return sink.write("0123456789abcdef", 16);
      });
    });
    // 64 KiB every 50 ms for about 1.5 s: far above 1 KiB/s.
    s.Get("/steady", [](const httplib::Request&, httplib::Response& res) {
      static const std::string piece(65536, 'x');
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 30 * piece.size()) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(50ms);
        return sink.write(piece.data(), piece.size());
      });
    });
    server.start();
  }
};

TEST(HttpClient, CancelStopsATransferAlsoWhileNothingArrives) {
  StallingServer stalling;
  HttpClient client;

  std::atomic<bool> cancel{true};
  auto early = get_bytes(client, stalling.server.base_url() + "/trickle", &cancel);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(early.error().text(), "download geannuleerd");

  for (const char* path : {"/stall-headers", "/stall-body"}) {
    SCOPED_TRACE(path);
    testing::Gate& gate = std::string(path) == "/stall-headers" ? stalling.before_headers : stalling.mid_body;
    std::atomic<bool> flag{false};
    HttpResult<std::string> result = std::string();
    std::thread t([&] { result = get_bytes(client, stalling.server.base_url() + path, &flag); });
    gate.wait_arrival();
    flag = true;
    t.join();  // returns within the client's progress cadence, the server still stalls
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
    gate.open();
  }
}

TEST(HttpClient, StalledAndSlowServersAreAbandoned) {
  StallingServer stalling;
  HttpClient client;
  client.low_speed_time = 1s;  // the production setting is 30 s at 1 KiB/s

  for (const char* path : {"/stall-headers", "/stall-body", "/trickle"}) {
    SCOPED_TRACE(path);
    auto r = get_bytes(client, stalling.server.base_url() + path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Transport);
    EXPECT_NE(r.error().detail.find("too slow"), std::string::npos) << r.error().text();
  }
  stalling.before_headers.open();
  stalling.mid_body.open();

  // A steady server stays well above the floor, judged over the production
  // window: a busy machine's pauses do not pass for a slow server there.
  client.low_speed_time = HttpClient{}.low_speed_time;
  auto steady = get_bytes(client, stalling.server.base_url() + "/steady");
  ASSERT_TRUE(steady) << steady.error().text();
  EXPECT_EQ(steady->size(), 30u * 65536);
}

TEST(HttpClient, TotalTimeOutWhenAsked) {
  StallingServer stalling;
  HttpClient client;
  client.timeout = 300ms;
  auto r = get_bytes(client, stalling.server.base_url() + "/stall-headers");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Transport);
  EXPECT_NE(r.error().detail.find("timed out"), std::string::npos) << r.error().text();
}

TEST(HttpClient, HeadersUserAgentAndPostedBodies) {
  FakeServer server;
  std::atomic<int> posts{0};
  server.http().Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "<none>", "text/plain");
  });
  server.http().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    ++posts;
    nlohmann::json out = {{"body", req.body},
                          {"type", req.get_header_value("Content-Type")},
                          {"key", req.get_header_value("x-gemini-api-key")}};
    res.set_content(out.dump(), "application/json");
  });
  server.start();
  std::string base = server.base_url();

  HttpClient plain;
  EXPECT_EQ(get_text(plain, base + "/ua").value_or("?"), "<none>") << "no user agent unless asked";
  HttpClient named;
  named.user_agent = "marolin/1.0";
  EXPECT_EQ(get_text(named, base + "/ua").value_or("?"), "marolin/1.0");

  HttpRequest post{"POST", base + "/echo", {{"content-type", "application/json"}, {"x-gemini-api-key", "k1"}},
                   std::string(R"({"a":1})")};
  auto answer = send(plain, post);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(nlohmann::json::parse(answer->body),
            (nlohmann::json{{"body", R"({"a":1})"}, {"type", "application/json"}, {"key", "k1"}}));

  // A header value with a line break would add headers of its own: refused
  // before anything is sent.
  post.headers[1].second = "k1\r\nx-injected: 1";
  auto refused = send(plain, post);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Build);
  EXPECT_EQ(posts.load(), 1);
}

}  // namespace
}  // namespace net
