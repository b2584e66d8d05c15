// The score-sheet recognition client against a fake recognition server on
// this computer: its addresses, time-out, failure texts and bounds, and
// where the API key may go.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fake_recognizer.h"
#include "recognize/client.h"
#include "runtime/runtime.h"
#include "support/fake_web.h"

namespace recognize {
namespace {

using net::testing::ScopedEnv;
using net::testing::Tls;
using testing::Recognizer;
using testing::Seen;
namespace rec = recognize::client;

// A port nobody listens on: bound for a moment, then closed.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port field lets bind pick any free port, and getsockname below reads back which one
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Drives one task to its end on a Runtime made for this call alone, so a test can write a request
// as a plain blocking expression and nothing carries over to the next one.
template <class T>
T run(runtime::Task<T> task) {
  runtime::Runtime rt(2);
  return rt.block_on(std::move(task));
}

// Sends one whole-sheet request and waits for its outcome. The reference parameters may be bound
// to temporaries such as `{}`: those live until the caller's full expression ends, and the request
// is over by then.
base::Result<recognize::RecognizeResponse, std::string> sheet(const net::HttpClient& http, const std::string& url,
                                                              const std::optional<std::string>& key = std::nullopt) {
  // Named strings, alive until run has finished the task. A later test compares the body the
  // server saw with exactly these two texts.
  const std::string image = "aW1hZ2U=", mime = "image/jpeg";
  return run(rec::whole_sheet_recognize(http, url, key, image, mime));
}

// The time-out is digits with an optional leading plus. A space, a sign alone, a minus, a unit, a
// fraction, an empty text or a number past 64 bits falls back to 120. Zero is a value of its own
// and not a fallback, and the largest uint64_t still passes unchanged.
TEST(RecognitionClient, TimeoutAndAddresses) {
  const std::pair<const char*, uint64_t> timeouts[] = {
      {"30", 30}, {"+30", 30}, {" 30", 120}, {"-5", 120}, {"30s", 120}, {"1.5", 120}, {"", 120}, {"+", 120},
      {"0", 0},   {"99999999999999999999999", 120}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& [text, seconds] : timeouts) EXPECT_EQ(rec::timeout_seconds(text), seconds) << '"' << text << '"';
  // A null text, which is what getenv gives for an unset variable, counts as unusable as well.
  EXPECT_EQ(rec::timeout_seconds(nullptr), 120u);
  {
    ScopedEnv huge("RECOGNIZE_TIMEOUT_SECS", "18446744073709551615");
    EXPECT_FALSE(rec::recognize_http_client({}).http.timeout.has_value()) << "too long for the library: no limit";
    // Set while `huge` is still in scope, so 30 takes the place of the huge value. The next client
    // must pick it up, which shows that the variable is read for each client and not remembered.
    ScopedEnv thirty("RECOGNIZE_TIMEOUT_SECS", "30");
    EXPECT_EQ(rec::recognize_http_client({}).http.timeout, std::chrono::seconds(30));
    // With no redirects allowed, a 302 comes back as an answer of its own; the redirect case in
    // the next test depends on that.
    EXPECT_EQ(rec::recognize_http_client({}).http.max_redirects, 0);
  }
  // All trailing slashes go before the path is added, while a path already in the address stays:
  // `/x` becomes `/x/recognize/ply`.
  EXPECT_EQ(rec::sheet_address("http://h:1///"), "http://h:1/recognize");
  EXPECT_EQ(rec::ply_address("http://h:1///"), "http://h:1/recognize/ply");
  EXPECT_EQ(rec::ply_address("http://h:1/x"), "http://h:1/x/recognize/ply");
}

// Each case sets the fake's answer, sends one request and compares the whole error text. A failing
// status yields the status, its reason and the body; a 200 with an unusable body yields one fixed
// decoding text whatever the cause. The fake's handler reads sheet_status and sheet_body without a
// lock, so they may change only between requests.
TEST(RecognitionClient, WholeSheetFailuresAsThePageShowsThem) {
  Recognizer fake;
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  // 102400 characters, more than the 65536 that the message may hold, so a missing cut would show.
  const std::string big_error(100 << 10, 'x');
  // The oversized answer is well-formed JSON, nine MiB of spaces inside an array, so it tests the
  // size bound and not the parser.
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
  // The two extra slashes must be gone by the time the fake records the path.
  auto good = sheet({}, fake.url() + "//");
  ASSERT_TRUE(good.has_value()) << good.error();
  // The fake's true game has six plies, which make three rows of a white and a black move.
  EXPECT_EQ(good->rows.size(), 3u);
  const Seen last = fake.seen().back();
  EXPECT_EQ(last.path, "/recognize");
  // nlohmann::json sorts object keys by default, so this pins the fields and their values but not
  // the order in which they were sent.
  EXPECT_EQ(last.body.dump(), R"({"image_base64":"aW1hZ2U=","mime_type":"image/jpeg"})");

  // Nobody listening, and a time-out of zero: the no-answer text; the
  // latter sends nothing at all.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port());
  EXPECT_EQ(sheet({}, nobody).error(), "error sending request for url (" + nobody + "/recognize)");
  const std::size_t before = fake.seen().size();
  {
    // sheet passes a default-made client, so the variable has to be read inside the call itself.
    // Zero means no time at all, not an absent limit.
    ScopedEnv zero("RECOGNIZE_TIMEOUT_SECS", "0");
    EXPECT_EQ(sheet({}, fake.url()).error(), "error sending request for url (" + fake.url() + "/recognize)");
  }
  EXPECT_EQ(fake.seen().size(), before);
  // An empty address cannot become a request, so the text differs from the one for a server that
  // gives no answer.
  EXPECT_EQ(sheet({}, "").error(), "builder error");
}

// A non-loopback address of this computer, for the one request that must
// not carry the key. Fails the test when the machine has none.
std::string outside_address() {
  ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
      // An interface may have no address at all, so the pointer is checked before its family is
      // read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const uint32_t ip = ntohl(in->sin_addr.s_addr);
      // In host byte order the first byte of the address is on top. The whole 127 block is
      // loopback, so that byte alone decides.
      if ((ip >> 24) == 127) continue;
      found = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
              std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
    }
    ::freeifaddrs(list);
  }
  // Empty when getifaddrs failed or found only loopback addresses; both tests that call this stop
  // there with a message.
  return found;
}

// Tries the key on plain http to loopback, on https, and on plain http to another address of this
// machine. The last server does answer the same request without a key, which proves that the
// refusal came from the key rule and not from an unreachable server.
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
  // Still the two requests from above. The line break in the key would have started a second
  // header line.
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
  // The presence of the key is folded into the recorded text, so one comparison at the end shows
  // both how many requests arrived and whether one carried a key.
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
  // listen_after_bind returns only after the stop, so joining first would wait for ever.
  open.stop();
  serving.join();
  EXPECT_EQ(paths, std::vector<std::string>{"/recognize"});
}

// A proxy on this computer that serves nobody: it keeps what each
// connection sent up to the end of its request head, then hangs up.
class FakeProxy {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. The other members are initialised before this body runs, so serve finds
  // them ready.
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
  // The order matters: shutdown makes the blocked accept fail, serve returns, and the descriptor
  // is closed only after the join, so its number cannot be reused while the thread still needs it.
  ~FakeProxy() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Hands out a copy made under the lock, since serve may add an entry at any moment.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Takes one connection at a time until accept fails. No answer is ever written, so a request
  // sent through here fails at the client.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      // The head may arrive in pieces. Searching all the text so far finds the blank line even
      // when it is split over two reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // On end of stream or an error the part received is kept, so a broken-off connection still
        // counts as an entry.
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
  // Counted on a server thread and read by the test, hence atomic.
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
    // A no_proxy entry for loopback in the tester's own environment would bypass the proxy, and
    // the last case would then fail.
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    // The proxy's list grows over all the cases, so only growth within this one tells whether the
    // proxy was used.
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
  // The two plain http cases with the key. The request without a key ended at the proxy and never
  // got here.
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
    // The fake computes ply (1 - 1) * 2 + 0 = 0 for White's first move and answers with the first
    // move of its game, the e4 expected below.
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

}  // namespace
}  // namespace recognize
