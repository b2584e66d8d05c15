// The score-sheet recognition against a fake recognition server on this
// computer: the client's addresses, time-out, failure texts and bounds;
// where the API key may go; and the command through the real handler in
// plain and guided mode, checked as the exact requests the server saw.
// The fake's reader knows the true game and errs on the plies a test picks.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/recognize_client.h"
#include "app/credential_store.h"
#include "app_fixture.h"
#include "keyring_child.h"
#include "recognize/fitting.h"
#include "recognize/guided.h"
#include "recognize/image.h"
#include "runtime/runtime.h"
#include "support/fake_web.h"

namespace app {
namespace {

using nlohmann::json;
using net::testing::FakeServer;
using net::testing::ScopedEnv;
using net::testing::Tls;
namespace rec = app::recognition;

// The true game, as the sheet's writer wrote it (Dutch piece letters).
const std::vector<std::string> kTruth = {"e4", "e5", "Pf3", "Pc6", "Lb5", "a6"};

struct Seen {
  std::string path;
  std::optional<std::string> key;  // x-gemini-api-key
  json body;
};

// One re-read as the test reads it back: ply index and reconsider flag.
struct Reread {
  std::size_t ply;
  bool reconsider;
  friend bool operator==(const Reread&, const Reread&) = default;
};

class Recognizer {
 public:
  explicit Recognizer(Tls tls = Tls::None) : server_(tls) {
    server_.http().Post("/recognize", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = sheet_status;
      res.set_content(sheet_body, "application/json");
    });
    server_.http().Post("/recognize/ply", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (ply_status != 200) {
        res.status = ply_status;
        res.set_content("boom", "text/plain");
        return;
      }
      const json context = json::parse(req.body)["context"];
      const std::size_t ply = (context["move_number"].get<std::size_t>() - 1) * 2 + (context["side"] == "black");
      const bool errs = errs_on.contains(ply) && !(context["reconsider"].get<bool>() && heals_on_reconsider);
      const std::string text = ply < kTruth.size() && !errs ? kTruth[ply] : "Pf4";
      res.set_content(json{{"candidates", {{{"san", text}, {"confidence", 0.9}}}}}.dump(), "application/json");
    });
    server_.start();
  }

  std::string url() const { return server_.base_url(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Reread> rereads() {
    std::vector<Reread> out;
    for (const Seen& s : seen()) {
      if (s.path != "/recognize/ply") continue;
      const json& c = s.body["context"];
      out.push_back({(c["move_number"].get<std::size_t>() - 1) * 2 + (c["side"] == "black"), c["reconsider"]});
    }
    return out;
  }

  // The whole-sheet answer: rows of the true game with `misread` put in.
  static std::string rows(const std::map<std::size_t, std::string>& misread = {}) {
    json rows = json::array();
    for (std::size_t i = 0; i < kTruth.size(); i += 2) {
      auto text = [&](std::size_t k) { return misread.contains(k) ? misread.at(k) : kTruth[k]; };
      rows.push_back({{"move_number", i / 2 + 1}, {"white", text(i)}, {"black", text(i + 1)}});
    }
    return json{{"rows", rows}}.dump();
  }

  int sheet_status = 200;
  std::string sheet_body = rows();
  int ply_status = 200;
  std::set<std::size_t> errs_on;
  bool heals_on_reconsider = false;

 private:
  void record(const httplib::Request& req) {
    Seen s{req.path, std::nullopt, nullptr};
    if (req.has_header("x-gemini-api-key")) s.key = req.get_header_value("x-gemini-api-key");
    try {
      s.body = json::parse(req.body);
    } catch (const json::exception&) {
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }

  FakeServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A port nobody listens on: bound for a moment, then closed.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <class T>
T run(runtime::Task<T> task) {
  runtime::Runtime rt(2);
  return rt.block_on(std::move(task));
}

base::Result<recognize::RecognizeResponse, std::string> sheet(const net::HttpClient& http, const std::string& url,
                                                              const std::optional<std::string>& key = std::nullopt) {
  const std::string image = "aW1hZ2U=", mime = "image/jpeg";
  return run(rec::whole_sheet_recognize(http, url, key, image, mime));
}

TEST(RecognitionClient, TimeoutAndAddresses) {
  const std::pair<const char*, uint64_t> timeouts[] = {
      {"30", 30}, {"+30", 30}, {" 30", 120}, {"-5", 120}, {"30s", 120}, {"1.5", 120}, {"", 120}, {"+", 120},
      {"0", 0},   {"99999999999999999999999", 120}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& [text, seconds] : timeouts) EXPECT_EQ(rec::timeout_seconds(text), seconds) << '"' << text << '"';
  EXPECT_EQ(rec::timeout_seconds(nullptr), 120u);
  {
    ScopedEnv huge("RECOGNIZE_TIMEOUT_SECS", "18446744073709551615");
    EXPECT_FALSE(rec::recognize_http_client({}).http.timeout.has_value()) << "too long for the library: no limit";
    ScopedEnv thirty("RECOGNIZE_TIMEOUT_SECS", "30");
    EXPECT_EQ(rec::recognize_http_client({}).http.timeout, std::chrono::seconds(30));
    EXPECT_EQ(rec::recognize_http_client({}).http.max_redirects, 0);
  }
  EXPECT_EQ(rec::sheet_address("http://h:1///"), "http://h:1/recognize");
  EXPECT_EQ(rec::ply_address("http://h:1///"), "http://h:1/recognize/ply");
  EXPECT_EQ(rec::ply_address("http://h:1/x"), "http://h:1/x/recognize/ply");
}

TEST(RecognitionClient, WholeSheetFailuresAsThePageShowsThem) {
  Recognizer fake;
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  const std::string big_error(100 << 10, 'x');
  const Case cases[] = {
      {"a server error", 500, "boom", "recognize-server 500 Internal Server Error: boom"},
      {"a status without a reason", 599, "?", "recognize-server 599 <unknown status code>: ?"},
      {"a redirect is not followed", 302, "", "recognize-server 302 Found: "},
      {"an error body is cut at 64 KiB", 503, big_error,
       "recognize-server 503 Service Unavailable: " + big_error.substr(0, 64 << 10)},
      {"no rows", 200, R"({"regels":[]})", "error decoding response body"},
      {"not JSON", 200, "<html>", "error decoding response body"},
      {"an answer above 8 MiB", 200, R"({"rows":[)" + std::string(9 << 20, ' ') + "]}", "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.sheet_status = c.status;
    fake.sheet_body = c.body;
    auto got = sheet({}, fake.url());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  fake.sheet_status = 200;
  fake.sheet_body = Recognizer::rows();
  auto good = sheet({}, fake.url() + "//");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->rows.size(), 3u);
  const Seen last = fake.seen().back();
  EXPECT_EQ(last.path, "/recognize");
  EXPECT_EQ(last.body.dump(), R"({"image_base64":"aW1hZ2U=","mime_type":"image/jpeg"})");

  // Nobody listening, and a time-out of zero: the no-answer text; the
  // latter sends nothing at all.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port());
  EXPECT_EQ(sheet({}, nobody).error(), "error sending request for url (" + nobody + "/recognize)");
  const std::size_t before = fake.seen().size();
  {
    ScopedEnv zero("RECOGNIZE_TIMEOUT_SECS", "0");
    EXPECT_EQ(sheet({}, fake.url()).error(), "error sending request for url (" + fake.url() + "/recognize)");
  }
  EXPECT_EQ(fake.seen().size(), before);
  EXPECT_EQ(sheet({}, "").error(), "builder error");
}

// A non-loopback address of this computer, for the one request that must
// not carry the key. Fails the test when the machine has none.
std::string outside_address() {
  ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const uint32_t ip = ntohl(in->sin_addr.s_addr);
      if ((ip >> 24) == 127) continue;
      found = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
              std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
    }
    ::freeifaddrs(list);
  }
  return found;
}

TEST(RecognitionClient, TheKeyGoesOnlyToHttpsOrThisComputer) {
  const std::string key = "AIza-test-key-3b1f";
  Recognizer plain;
  ASSERT_TRUE(sheet({}, plain.url(), key).has_value());
  ASSERT_TRUE(sheet({}, plain.url()).has_value());
  auto seen = plain.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key, key);
  EXPECT_EQ(seen[1].key, std::nullopt) << "no header without a key";

  // A key that is no header value: nothing is sent.
  EXPECT_EQ(sheet({}, plain.url(), std::string("abc\r\nX-Evil: 1")).error(), "builder error");
  EXPECT_EQ(plain.seen().size(), 2u);

  // Over https the key goes along.
  Recognizer tls(Tls::Good);
  ASSERT_TRUE(sheet(net::testing::test_client(), tls.url(), key).has_value());
  EXPECT_EQ(tls.seen().at(0).key, key);

  // Plain http to this computer's outside address: refused before anything
  // is sent, while the same request without a key goes through.
  const std::string outside = outside_address();
  ASSERT_FALSE(outside.empty()) << "this test needs a non-loopback IPv4 address on the machine";
  httplib::Server open;
  std::vector<std::string> paths;
  std::mutex m;
  open.Post("/recognize", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    paths.push_back(req.path + (req.has_header("x-gemini-api-key") ? " with key" : ""));
    res.set_content(Recognizer::rows(), "application/json");
  });
  const int port = open.bind_to_any_port("0.0.0.0");
  std::thread serving([&] { open.listen_after_bind(); });
  // Bound already: a connection waits in the backlog until the loop accepts it.
  const std::string far = "http://" + outside + ":" + std::to_string(port);
  EXPECT_EQ(sheet({}, far, key).error(), rec::kKeyOnlyToSafeAddress);
  EXPECT_TRUE(sheet({}, far).has_value());
  open.stop();
  serving.join();
  EXPECT_EQ(paths, std::vector<std::string>{"/recognize"});
}

// A proxy on this computer that serves nobody: it keeps what each
// connection sent up to the end of its request head, then hangs up.
class FakeProxy {
 public:
  FakeProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(head));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// With a proxy set in the environment, a request that carries the key goes
// straight to its own server, and the key rule judges that server: the
// proxy never sees the key, in plain text or at all. Requests without a
// key still use the proxy the user set up.
TEST(RecognitionClient, TheKeyNeverGoesThroughAProxy) {
  const std::string key = "AIza-test-key-3b1f";
  FakeProxy proxy;
  Recognizer plain;
  Recognizer tls(Tls::Good);
  const std::string outside = outside_address();
  ASSERT_FALSE(outside.empty()) << "this test needs a non-loopback IPv4 address on the machine";
  httplib::Server far_server;
  std::atomic<int> far_requests{0};
  far_server.Post("/recognize", [&](const httplib::Request&, httplib::Response& res) {
    ++far_requests;
    res.set_content(Recognizer::rows(), "application/json");
  });
  const int far_port = far_server.bind_to_any_port("0.0.0.0");
  std::thread far_serving([&] { far_server.listen_after_bind(); });
  const std::string far = "http://" + outside + ":" + std::to_string(far_port);

  struct Case {
    const char* what;
    const char* variable;
    std::string url;
    bool with_key;
    std::optional<std::string> error;  // none: the server answers
    bool proxy_used;
  };
  const Case cases[] = {
      {"plain http to this computer", "http_proxy", plain.url(), true, std::nullopt, false},
      {"plain http, all_proxy", "ALL_PROXY", plain.url(), true, std::nullopt, false},
      {"https", "https_proxy", tls.url(), true, std::nullopt, false},
      {"https, all_proxy", "all_proxy", tls.url(), true, std::nullopt, false},
      {"plain http to another address: refused", "http_proxy", far, true, std::string(rec::kKeyOnlyToSafeAddress),
       false},
      {"without a key the proxy is used", "http_proxy", plain.url(), false,
       "error sending request for url (" + plain.url() + "/recognize)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv proxy_variable(c.variable, proxy.url().c_str());
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    const std::size_t proxied = proxy.seen().size();
    auto got = sheet(net::testing::test_client(), c.url, c.with_key ? std::optional(key) : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
    const std::vector<std::string> seen = proxy.seen();
    EXPECT_EQ(seen.size() > proxied, c.proxy_used);
    for (const std::string& head : seen) EXPECT_EQ(head.find(key), std::string::npos) << head;
  }
  EXPECT_EQ(far_requests.load(), 0) << "the refused request reached the other address";
  EXPECT_EQ(plain.seen().size(), 2u);
  for (const Seen& s : plain.seen()) EXPECT_EQ(s.key, key);
  ASSERT_EQ(tls.seen().size(), 2u);
  EXPECT_EQ(tls.seen()[0].key, key);

  // A re-read with the key: straight to the server as well.
  {
    ScopedEnv proxy_variable("http_proxy", proxy.url().c_str());
    const std::size_t proxied = proxy.seen().size();
    const rec::Client client = rec::recognize_http_client({});
    const std::string image = "aW1hZ2U=", mime = "image/jpeg";
    rec::Photograph photo(image, mime);
    recognize::PlyContext context;
    context.move_number = 1;
    const auto candidates =
        run(rec::fetch_ply_candidates(client, rec::ply_address(plain.url()), photo, std::optional(key), nullptr, context));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].san, "e4");
    EXPECT_EQ(proxy.seen().size(), proxied);
    EXPECT_EQ(plain.seen().back().key, key);
  }
  far_server.stop();
  far_serving.join();
}

// ---- the command through the real handler ----

// A photograph with a grid of one column group and three rows (moves 1–3),
// as PNG; and a white one without any grid.
std::string photo_with_grid() {
  recognize::preprocess::GrayImage g(300, 160, 255);
  const std::vector<uint32_t> xs = {20, 60, 160, 280}, ys = {20, 60, 100, 140};
  for (uint32_t x : xs)
    for (uint32_t y = ys.front(); y <= ys.back(); ++y) g.at(x, y) = 0;
  for (uint32_t y : ys)
    for (uint32_t x = xs.front(); x <= xs.back(); ++x) g.at(x, y) = 0;
  return rec::base64_encode(*recognize::preprocess::encode_png(g));
}
std::string photo_without_grid() {
  return rec::base64_encode(*recognize::preprocess::encode_png(recognize::preprocess::GrayImage(40, 40, 255)));
}

json args(const Recognizer& fake, const std::string& photo, std::optional<bool> guided, bool refine_all = false) {
  json a{{"imageBase64", photo}, {"mimeType", "image/jpeg"}, {"serverUrl", fake.url()}};
  if (guided) a["guided"] = *guided;
  if (refine_all) a["refineAll"] = true;
  return a;
}

TEST(RecognizeCommand, PlainModeReadsTheSheetOnce) {
  testing::Program p;
  Recognizer fake;
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});
  const json plain = p.ok("recognize_scoresheet", args(fake, "bm90IGFuIGltYWdl", std::nullopt));
  EXPECT_EQ(plain["plies"].size(), 6u);
  EXPECT_EQ(plain["all_legal"], false);
  EXPECT_EQ(plain["review_count"], 4) << "the misread ply and the three after it";
  // refineAll without guided changes nothing; nor does a photograph that is
  // no Base64 at all (plain mode never decodes it).
  EXPECT_EQ(p.ok("recognize_scoresheet", args(fake, "%%% not base64", false, true)), plain);
  EXPECT_EQ(fake.seen().size(), 2u);
  EXPECT_EQ(fake.seen()[1].body["image_base64"], "%%% not base64");

  fake.sheet_body = R"({"rows":[]})";
  const json empty = p.ok("recognize_scoresheet", args(fake, "eA==", true));
  EXPECT_EQ(empty, json::parse(R"({"all_legal":false,"pgn":)" + empty["pgn"].dump() +
                               R"(,"plies":[],"review_count":0})"));

  // Failures: the arguments, the whole-sheet request.
  EXPECT_NE(p.failure("recognize_scoresheet", json{{"mimeType", "image/png"}}).find("imageBase64"), std::string::npos);
  fake.sheet_status = 500;
  fake.sheet_body = "boom";
  EXPECT_EQ(p.failure("recognize_scoresheet", args(fake, "eA==", true)), "recognize-server 500 Internal Server Error: boom");
  json default_server = args(fake, "eA==", std::nullopt);
  default_server["serverUrl"] = nullptr;
  const std::string local = p.failure("recognize_scoresheet", default_server);
  EXPECT_TRUE(local == "error sending request for url (http://127.0.0.1:8080/recognize)" ||
              local.starts_with("recognize-server"))
      << local;
}

TEST(RecognizeCommand, GuidedModeRereadsDoubtfulPliesInOrder) {
  testing::Program p;
  struct Case {
    const char* what;
    std::map<std::size_t, std::string> misread;
    std::set<std::size_t> errs_on;
    bool heals_on_reconsider;
    bool refine_all;
    std::vector<Reread> rereads;
    bool all_legal;
  };
  const Case cases[] = {
      {"nothing doubtful: no re-read", {}, {}, false, false, {}, true},
      {"refine-all: every ply once, in order", {}, {}, false, true,
       {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false}}, true},
      {"a misread ply read again", {{2, "Pf4"}}, {}, false, false, {{2, false}}, true},
      {"a blank cell read again", {{3, ""}}, {}, false, false, {{3, false}}, true},
      {"still stuck: reconsider it, then walk back", {{2, "Pf4"}}, {2}, false, false,
       {{2, false}, {2, true}, {1, true}, {0, true}}, false},
      {"the reconsider re-read gets past it; later plies become eligible",
       {{2, "Pf4"}, {4, "Lb9"}}, {2}, true, false, {{2, false}, {2, true}, {4, false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recognizer fake;
    fake.sheet_body = Recognizer::rows(c.misread);
    fake.errs_on = c.errs_on;
    fake.heals_on_reconsider = c.heals_on_reconsider;
    const json game = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true, c.refine_all));
    EXPECT_EQ(fake.rereads(), c.rereads);
    EXPECT_LE(fake.rereads().size(), 2 * kTruth.size());
    EXPECT_EQ(game["all_legal"], c.all_legal) << game.dump();
  }
}

TEST(RecognizeCommand, GuidedRereadsCarryThePositionAndTheCell) {
  testing::Program p;
  Recognizer fake;
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});
  const std::string photo = photo_with_grid();
  p.ok("recognize_scoresheet", args(fake, photo, true));
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/recognize");
  EXPECT_EQ(seen[0].body["image_base64"], photo) << "the whole sheet as the page sent it";
  const json& ply = seen[1].body;
  const std::string fen = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";
  const json context{{"move_number", 2},
                     {"side", "white"},
                     {"fen", fen},
                     {"legal_sans", *recognize::guided::legal_sans(fen)},
                     {"notation", "dutch"},
                     {"reconsider", false}};
  EXPECT_EQ(ply["context"], context);
  EXPECT_EQ(ply["mime_type"], "image/png") << "the sheet has the cell of move 2";
  EXPECT_NE(ply["image_base64"], photo);
  EXPECT_EQ(ply.dump().find("\"context\""), ply.dump().rfind("\"context\""));

  // Without a grid every re-read sends the whole photograph as it came.
  Recognizer bare;
  bare.sheet_body = Recognizer::rows({{2, "Pf4"}});
  const std::string white = photo_without_grid();
  p.ok("recognize_scoresheet", args(bare, white, true));
  ASSERT_EQ(bare.seen().size(), 2u);
  EXPECT_EQ(bare.seen()[1].body["image_base64"], white);
  EXPECT_EQ(bare.seen()[1].body["mime_type"], "image/jpeg");
}

TEST(RecognizeCommand, FailedRereadsGiveThePlainGameAndRecognitionsRunSideBySide) {
  testing::Program p;
  Recognizer fake;
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}, {5, ""}});
  fake.ply_status = 500;
  const json plain = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), false));
  const json guided = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true, true));
  EXPECT_EQ(guided, plain);
  EXPECT_FALSE(fake.rereads().empty());

  fake.ply_status = 200;
  std::vector<testing::Pending> running;
  for (int i = 0; i < 4; ++i) running.push_back(p.begin("recognize_scoresheet", args(fake, photo_with_grid(), true, true)));
  for (auto& r : running) {
    const testing::Outcome o = r.get();
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.value()["all_legal"], true);
  }
}

// ---- the stored key ----

constexpr const char* kKey = "AIza-recognize-7c0e5a19";

// Every request of one recognition: which of them carried which key.
std::set<std::optional<std::string>> keys_sent(Recognizer& fake, std::size_t from) {
  std::set<std::optional<std::string>> keys;
  const auto seen = fake.seen();
  for (std::size_t i = from; i < seen.size(); ++i) keys.insert(seen[i].key);
  return keys;
}

TEST(RecognizeKeyChild, InKeyring) {
  if (!testing::child_case("recognize-key")) GTEST_SKIP() << "run by RecognizeKey.FromTheStoreOnlyWhileMarked only";
  testing::Program p;
  Recognizer fake;
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});
  using Keys = std::set<std::optional<std::string>>;

  // Stored and marked: the sheet and every re-read carry it.
  p.ok("save_gemini_key", json{{"key", kKey}});
  p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true));
  EXPECT_EQ(fake.seen().size(), 2u);
  EXPECT_EQ(keys_sent(fake, 0), Keys{std::string(kKey)});

  // A failing recognition names no key in its text.
  fake.sheet_status = 500;
  fake.sheet_body = "boom";
  EXPECT_EQ(p.failure("recognize_scoresheet", args(fake, photo_without_grid(), true)).find(kKey), std::string::npos);
  fake.sheet_status = 200;
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});

  // The marker gone: the store is not asked, though it holds the key.
  std::filesystem::remove(p.data() / "gemini_key_present");
  std::size_t from = fake.seen().size();
  p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true));
  EXPECT_EQ(keys_sent(fake, from), Keys{std::nullopt});

  // Marked, but the store emptied behind the program's back: no key, the
  // recognition goes on.
  net::testing::write_file(p.data() / "gemini_key_present", "1");
  ASSERT_TRUE(delete_secret(gemini_key_entry()).has_value());
  from = fake.seen().size();
  p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true));
  EXPECT_EQ(keys_sent(fake, from), Keys{std::nullopt});

  // A key with a line break is refused and nothing changes.
  EXPECT_EQ(p.failure("save_gemini_key", json{{"key", std::string(kKey) + "\r\nX-Evil: 1"}}), "ongeldige sleutel");
  EXPECT_EQ(p.failure("save_gemini_key", json{{"key", std::string("a\x01b")}}), "ongeldige sleutel");
  EXPECT_EQ(lookup_secret(gemini_key_entry()).value(), std::nullopt);
}

TEST(RecognizeKeyChild, StoreUnreachable) {
  if (!testing::child_case("recognize-no-bus")) GTEST_SKIP() << "run by RecognizeKey.FromTheStoreOnlyWhileMarked only";
  testing::Program p;
  Recognizer fake;
  net::testing::write_file(p.data() / "gemini_key_present", "1");
  const json game = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), false));
  EXPECT_EQ(game["all_legal"], true);
  EXPECT_EQ(keys_sent(fake, 0), std::set<std::optional<std::string>>{std::nullopt});
}

TEST(RecognizeKey, FromTheStoreOnlyWhileMarked) {
  ASSERT_EQ(std::system("command -v dbus-run-session gnome-keyring-daemon > /dev/null"), 0)
      << "dbus-run-session and gnome-keyring-daemon are needed (packages dbus, gnome-keyring)";
  testing::expect_child_passed(
      testing::run_child("recognize-key", "RecognizeKeyChild.InKeyring", testing::kInKeyring), kKey);
  testing::expect_child_passed(
      testing::run_child("recognize-no-bus", "RecognizeKeyChild.StoreUnreachable", testing::kWithoutBus), kKey);
}

}  // namespace
}  // namespace app
