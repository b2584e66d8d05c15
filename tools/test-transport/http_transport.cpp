// The test HTTP transport on cpp-httplib: each connection's own loop (its
// deadlines, and its end after a refusal), the access checks, the routes
// that translate requests into commands, the event streams, the export
// written as it is produced, and the page's files.
#include "http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "server/app_state.h"
#include "server/db_export.h"
#include "server/pgn_files.h"
#include "store/pgn_export.h"

#ifdef MAROLIN_TRANSPORT_HAS_PAGE
#include "page/page_files.h"
#endif

namespace transport {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string error_json(std::string_view text) {
  return json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every connection on a thread of its own while it is open: a connection
// waits on its thread between requests and while a request arrives, so a
// fixed pool would let idle or half-sent connections take every thread. At
// `max` open connections the next one waits to be accepted.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [&] { return open_ < max_; });
      ++open_;
    }
    auto serve = [this](const std::function<void()>& connection) {
      connection();
      // The last touch of this object: shutdown() returns only after it.
      std::lock_guard lock(mutex_);
      --open_;
      idle_.notify_all();
    };
    try {
      std::thread(serve, fn).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is served here, and the next
      // one waits for it.
      serve(fn);
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return open_ == 0; });
  }

 private:
  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t open_ = 0;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until `until` (0 once it has passed), as poll() takes them.
int millis_until(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Waits until `sock` has one of `events` or `until` passes.
bool poll_until(int sock, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{sock, events, 0};
    const int n = ::poll(&p, 1, millis_until(until));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// One connection's socket as cpp-httplib reads and writes it, in place of
// its own stream. Every wait is bounded by the read or write time-out and,
// while a request's headers arrive, also by their deadline, so a client
// that sends a byte now and then cannot keep a connection's thread
// forever. What the client sent ahead stays buffered from one request to
// the next (cpp-httplib's own stream lives for one request and drops it).
class Connection final : public httplib::Stream {
 public:
  Connection(int sock, std::chrono::microseconds read_limit, std::chrono::microseconds write_limit)
      : sock_(sock), read_limit_(read_limit), write_limit_(write_limit) {}

  // Waits up to `idle` for the first byte of a request; false when none
  // came, the client closed, or `open` turned false (the server stops).
  bool await_request(std::chrono::milliseconds idle, const std::function<bool()>& open) {
    if (begin_ < end_) return true;
    const auto until = Clock::now() + idle;
    while (open()) {
      if (poll_until(sock_, POLLIN, std::min(until, Clock::now() + std::chrono::milliseconds(100)))) return true;
      if (Clock::now() >= until) return false;
    }
    return false;
  }
  // From now until the request's headers are read, no read waits beyond `deadline`.
  void headers_due(Clock::time_point deadline) {
    headers_deadline_ = deadline;
    missed_deadline_ = false;
  }
  void headers_read() { headers_deadline_.reset(); }
  // Whether a read was refused because the headers' deadline had passed.
  bool missed_deadline() const { return missed_deadline_; }

  bool is_readable() const override { return begin_ < end_ || wait_readable(); }
  bool is_writable() const override { return poll_until(sock_, POLLOUT, Clock::now() + write_limit_); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait_readable()) return -1;
      // A large read goes straight to the caller; small ones (cpp-httplib
      // reads the head a byte at a time) come from the buffer.
      if (size >= buffer_.size()) return receive(ptr, size);
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool wait_readable() const {
    Clock::time_point until = Clock::now() + read_limit_;
    if (headers_deadline_ && *headers_deadline_ <= until) {
      until = *headers_deadline_;
      if (Clock::now() >= until || !poll_until(sock_, POLLIN, until)) {
        missed_deadline_ = true;
        return false;
      }
      return true;
    }
    return poll_until(sock_, POLLIN, until);
  }

  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable()) continue;
      return -1;
    }
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    auto* any = reinterpret_cast<sockaddr*>(&at);
    if ((peer ? ::getpeername(sock_, any, &size) : ::getsockname(sock_, any, &size)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (at.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&at);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (at.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&at);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  const int sock_;
  const std::chrono::microseconds read_limit_;
  const std::chrono::microseconds write_limit_;
  std::optional<Clock::time_point> headers_deadline_;
  mutable bool missed_deadline_ = false;
  std::array<char, 16384> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What the handlers of one request tell the connection serving it: that
// our own checks saw the request (cpp-httplib answers a request line or
// head it cannot read by itself), and that the connection must close after
// the answer.
struct RequestMarks {
  bool checked = false;
  bool close = false;
};
// The marks of the request being served on this thread (handlers run on
// their connection's thread); null elsewhere.
thread_local RequestMarks* this_request = nullptr;

// cpp-httplib keeps serving a connection after any answer unless the client
// asked to close it, even when the answer says "Connection: close": the
// rest of a refused body would be read as the next request. Here every
// connection runs its own loop: a refusal, and any answer cpp-httplib
// gives by itself to what it could not read, ends the connection for real
// and nothing after it is read as a request.
class Server : public httplib::Server {
 public:
  // cpp-httplib listens with a backlog of five: in a burst of connections
  // (hundreds of idle ones, say) the kernel drops those beyond it, and their
  // senders try again only a second later, the page's own among them.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // The time a connection has to send a request's headers, counted from
  // its opening or from the end of the answer before.
  std::chrono::milliseconds header_deadline{kHeaderDeadline};

  // For the handlers of the request being served.
  static void mark_checked() {
    if (this_request) this_request->checked = true;
  }
  static void close_after_answer() {
    if (this_request) this_request->close = true;
  }
  // Called with every answer just before it goes out.
  static void answering(httplib::Response& res) {
    if (!this_request) return;
    // An answer cpp-httplib gave before our checks ran (a request line or
    // head it could not read, a target too long), and a handler's
    // exception: how much of the request was read is unknown.
    if ((!this_request->checked && res.status >= 400) || res.status >= 500) this_request->close = true;
    if (this_request->close && res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const int nodelay = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    Connection connection(sock, std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                          std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
    RequestMarks marks;
    this_request = &marks;
    bool ok = true;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      const Clock::time_point since = Clock::now();
      marks = RequestMarks{};
      if (!connection.await_request(std::chrono::seconds(keep_alive_timeout_sec_),
                                    [this] { return svr_sock_ != INVALID_SOCKET; }))
        break;
      connection.headers_due(since + header_deadline);
      bool client_closes = false;
      ok = process_request(connection, left == 1, client_closes,
                           [&connection](httplib::Request&) { connection.headers_read(); });
      if (!ok || client_closes || marks.close || connection.missed_deadline()) break;
    }
    this_request = nullptr;
    if (ok && marks.close && !connection.missed_deadline()) linger(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // After a refusal the client may still be sending what was refused.
  // Closing with its bytes unread would answer them with a reset, which
  // can destroy the refusal before the client has read it. So our side of
  // the connection ends first (the client reads the end after the answer)
  // and whatever still arrives is dropped unread, for a bounded time.
  void linger(int sock) const {
    ::shutdown(sock, SHUT_WR);
    const Clock::time_point until = Clock::now() + kLinger;
    char dropped[16384];
    while (svr_sock_ != INVALID_SOCKET && poll_until(sock, POLLIN, until)) {
      const ssize_t n = ::recv(sock, dropped, sizeof dropped, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
  }

  static constexpr std::chrono::seconds kLinger{2};
};

// The bytes of request bodies held at once, over every connection, counted
// as they are allocated; a body that would pass the limit is refused.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  bool take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give(std::size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One request's body as it arrives, with its share of the budget, which
// goes back when the body does.
class HeldBody {
 public:
  enum class Outcome { whole, too_large, busy, broken };

  HeldBody(BodyBudget& budget, std::size_t max) : budget_(budget), max_(max) {}
  ~HeldBody() { release(); }
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;

  Outcome read(const httplib::ContentReader& reader) {
    Outcome outcome = Outcome::whole;
    const bool read = reader([&](const char* data, std::size_t n) {
      if (n > max_ - bytes_.size()) {
        outcome = Outcome::too_large;
        return false;
      }
      if (bytes_.size() + n > bytes_.capacity() && !grow(bytes_.size() + n)) {
        outcome = Outcome::busy;
        return false;
      }
      bytes_.append(data, n);
      return true;
    });
    if (!read && outcome == Outcome::whole) outcome = Outcome::broken;
    return outcome;
  }

  std::string& bytes() { return bytes_; }

  // Frees the bytes; their share stays taken until release().
  void drop_bytes() { std::string().swap(bytes_); }
  // Frees the bytes; the budget gets its share back.
  void release() {
    drop_bytes();
    budget_.give(std::exchange(counted_, 0));
  }

 private:
  // Room for `needed` bytes, doubling, within the limit. A string asked to
  // grow its own room may round it up beyond the limit; a new one gets
  // exactly what it asks for. (The old room, freed right after the copy,
  // is not counted twice.)
  bool grow(std::size_t needed) {
    const std::size_t room = std::min(max_, std::max({needed, 2 * bytes_.capacity(), std::size_t(4096)}));
    if (!budget_.take(room - counted_)) return false;
    counted_ = room;
    std::string bigger;
    bigger.reserve(room);
    bigger.append(bytes_);
    bytes_.swap(bigger);
    return true;
  }

  BodyBudget& budget_;
  const std::size_t max_;
  std::string bytes_;
  std::size_t counted_ = 0;
};

// The outcome of one command: its JSON reply, or its failure text.
struct Outcome {
  bool ok = false;
  std::string text;
};

// A command's channel as an event stream: messages wait in a queue until the
// connection's writer takes them; the end of the command ends the stream.
class StreamSink : public app::ChannelSink {
 public:
  bool send(std::string message) override {
    {
      std::lock_guard lock(mutex_);
      if (!listening_) return false;
      queue_.push_back(std::move(message));
    }
    cv_.notify_all();
    return true;
  }
  bool listening() const override {
    std::lock_guard lock(mutex_);
    return listening_;
  }

  void finish(bool ok, std::string text) {
    {
      std::lock_guard lock(mutex_);
      ended_ = Outcome{ok, std::move(text)};
    }
    cv_.notify_all();
  }
  void gone() {
    {
      std::lock_guard lock(mutex_);
      listening_ = false;
      queue_.clear();
    }
    cv_.notify_all();
  }

  struct Next {
    enum class Kind { Message, End, Nothing } kind = Kind::Nothing;
    std::string text;
    Outcome outcome;
  };
  // The next message; the end once every message is out; nothing when
  // neither comes within `limit`.
  Next next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !queue_.empty() || ended_; });
    Next n;
    if (!queue_.empty()) {
      n.kind = Next::Kind::Message;
      n.text = std::move(queue_.front());
      queue_.pop_front();
    } else if (ended_) {
      n.kind = Next::Kind::End;
      n.outcome = *ended_;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::optional<Outcome> ended_;
  bool listening_ = true;
};

// Sends `body` as it stands. cpp-httplib compresses a text body that it
// holds itself for any client that accepts Brotli, at Brotli's slowest
// setting: over loopback that costs far more than it saves (about a second
// for the page's script, tens of milliseconds for a short route answer, on
// every request). A body handed over with its length is sent untouched.
// `keep` lives until the answer has been sent (or has failed to go).
void send_as_is(httplib::Response& res, std::string body, const std::string& mime,
                std::shared_ptr<const void> keep = nullptr) {
  if (body.empty()) {
    res.set_content(std::move(body), mime);
    return;
  }
  auto held = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(held->size(), mime,
                           [held, keep](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(held->data() + offset, length);
                           });
}

// One "data:" line per line of the text.
std::string data_lines(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t nl = text.find('\n');
    out += "data: ";
    out += text.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// How one stream writes its messages and its end as events.
enum class StreamKind { Analysis, Install, Download };

std::string message_event(StreamKind kind, const std::string& message) {
  if (kind == StreamKind::Analysis) return data_lines(message) + "\n";
  const json m = json::parse(message, nullptr, false);
  if (m.is_object() && m.contains("done")) return "event: done\n" + data_lines(message) + "\n";
  if (kind == StreamKind::Install && m.is_object() && m.contains("line") && m["line"].is_string())
    return data_lines(m["line"].get<std::string>()) + "\n";
  return data_lines(message) + "\n";
}

std::string failure_event(StreamKind kind, const std::string& text) {
  if (kind == StreamKind::Analysis) return "event: error\n" + data_lines(error_json(text)) + "\n";
  const json done{{"done", true}, {"error", text}, {"ok", false}};
  return "event: done\n" + data_lines(done.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n";
}

// A header parameter's value (RFC 5987): every byte but letters, digits
// and "-._~" percent-encoded, so no name can end the header or add one.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string mime_for(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

}  // namespace

FileSource folder_files(fs::path root) {
  return [root = std::move(root)](std::string_view path) -> std::optional<StaticFile> {
    if (!path.starts_with("/")) return std::nullopt;
    fs::path rel(std::string(path.substr(1)));
    for (const auto& part : rel)
      if (part == ".." || part == ".") return std::nullopt;
    if (path.starts_with("/pieces/") && rel.extension().empty()) rel += ".svg";
    const fs::path full = root / rel;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return std::nullopt;
    std::string policy;
#ifdef MAROLIN_TRANSPORT_HAS_PAGE
    if (rel == "index.html") policy = page::content_security_policy();
#endif
    return StaticFile{std::move(body), mime_for(full), std::move(policy)};
  };
}

struct HttpTransport::Impl {
  app::App& app;
  Options options;
  Server server;
  int port = 0;
  std::thread thread;
  // Open event streams, ended when the transport stops.
  std::mutex streams_mutex;
  std::vector<std::weak_ptr<StreamSink>> streams;

  BodyBudget budget;
  // Set by stop(): a download still being written ends, unfinished.
  std::atomic<bool> stopping{false};

  Impl(app::App& a, Options o)
      : app(a), options(std::move(o)), budget(kBodiesAtOnce * options.max_body_bytes) {}

  // Runs one command and waits for its answer.
  Outcome call(std::string name, std::string args, std::shared_ptr<app::ChannelSink> channel = nullptr,
               app::Upload upload = {}) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    app.handle(app::CommandCall{std::move(name), std::move(args), std::move(channel),
                                app::Resolver([promise](bool ok, std::string text) {
                                  promise->set_value(Outcome{ok, std::move(text)});
                                }),
                                std::move(upload)});
    return answer.get();
  }

  // The command's answer; `keep` (a request body's share of the
  // allowance) lives until it has been sent.
  static void answer(httplib::Response& res, const Outcome& outcome, std::shared_ptr<const void> keep = nullptr) {
    if (outcome.ok) {
      send_as_is(res, outcome.text, "application/json", std::move(keep));
    } else {
      res.status = 400;
      send_as_is(res, error_json(outcome.text), "application/json", std::move(keep));
    }
  }

  // A refusal. The connection closes after it: a body the request may
  // still be sending is never read.
  static void refuse(httplib::Response& res, int status, std::string_view why) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(error_json(why), "application/json");
    Server::close_after_answer();
  }

  bool our_host(const std::string& host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool our_origin(const std::string& origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }
  bool has_token(const httplib::Request& req) const {
    const std::string header(kTokenHeader);
    if (req.has_header(header)) return same_secret(req.get_header_value(header), options.token);
    return req.has_param("token") && same_secret(req.get_param_value("token"), options.token);
  }
  // The page's own files that its markup loads (a script, a style sheet,
  // images): they cannot carry the header, and hold nothing of the user's.
  static bool public_file(const httplib::Request& req) {
    return req.method == "GET" && (req.path.starts_with("/static/") || req.path.starts_with("/pieces/"));
  }

  static bool is_upload(const httplib::Request& req) { return req.method == "POST" && req.path == "/api/import"; }
  std::size_t body_limit(const httplib::Request& req) const {
    return is_upload(req) ? options.max_upload_bytes : options.max_body_bytes;
  }
  static std::string too_large_text(std::size_t limit) {
    if (limit % (std::size_t(1) << 20) == 0) return fmt::format("verzoek te groot: meer dan {} MB", limit >> 20);
    return fmt::format("verzoek te groot: meer dan {} bytes", limit);
  }

  // The declared body length; none when there is none or it cannot be read.
  static std::optional<uint64_t> content_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return uint64_t{0};
    const std::string text = req.get_header_value("Content-Length");
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
  }

  // Who asks and what they send, before anything of a body is read.
  httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    if (!our_host(req.get_header_value("Host"))) return refuse(res, 403, "onbekende host"), Handled::Handled;
    if (req.has_header("Origin") && !our_origin(req.get_header_value("Origin")))
      return refuse(res, 403, "onbekende herkomst"), Handled::Handled;
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") return refuse(res, 403, "onbekende herkomst"), Handled::Handled;
    }
    if (!public_file(req) && !has_token(req)) return refuse(res, 403, "geen toegang"), Handled::Handled;
    const std::optional<uint64_t> length = content_length(req);
    if (!length) return refuse(res, 400, "onleesbare lengte"), Handled::Handled;
    const bool has_body = *length > 0 || req.has_header("Transfer-Encoding");
    if (has_body && req.method != "POST") return refuse(res, 400, "onverwachte inhoud"), Handled::Handled;
    if (*length > body_limit(req)) return refuse(res, 413, too_large_text(body_limit(req))), Handled::Handled;
    return Handled::Unhandled;
  }

  // The body of a POST, read whole; none after the refusal was answered.
  std::unique_ptr<HeldBody> take_body(const httplib::ContentReader& reader, httplib::Response& res) {
    auto body = std::make_unique<HeldBody>(budget, options.max_body_bytes);
    switch (body->read(reader)) {
      case HeldBody::Outcome::whole: return body;
      case HeldBody::Outcome::too_large: refuse(res, 413, too_large_text(options.max_body_bytes)); break;
      case HeldBody::Outcome::busy: refuse(res, 503, "te veel verzoeken tegelijk"); break;
      case HeldBody::Outcome::broken: refuse(res, 400, "onvolledige inhoud"); break;
    }
    return nullptr;
  }

  // An upload, written to a new temporary file as it arrives; none after
  // the refusal was answered (the file is gone then too).
  std::optional<app::Upload> receive_upload(const httplib::ContentReader& reader, httplib::Response& res) {
    auto made = server::create_temp_pgn();
    if (!made) {
      refuse(res, 500, "tijdelijk bestand: " + made.error().text);
      return std::nullopt;
    }
    app::Upload upload(made->file);
    std::size_t received = 0;
    bool too_large = false;
    int failed = 0;
    const bool read = reader([&](const char* data, std::size_t n) {
      if (n > options.max_upload_bytes - received) {
        too_large = true;
        return false;
      }
      received += n;
      while (n > 0) {
        const ssize_t put = ::write(made->fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          failed = errno;
          return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
      }
      return true;
    });
    if (::close(made->fd) != 0 && failed == 0) failed = errno;
    if (too_large) refuse(res, 413, too_large_text(options.max_upload_bytes));
    else if (failed != 0) refuse(res, 500, std::string("tijdelijk bestand: ") + std::strerror(failed));
    else if (!read) refuse(res, 400, "onvolledige inhoud");
    else return upload;
    return std::nullopt;
  }

  // A request's JSON body, parsed, with the share of the allowance its
  // text took. Parsing makes a body many times larger (an object of short
  // keys the most), and the command that runs on it makes more of it
  // again: the share stays taken until the answer has been sent, so no
  // more bodies than the allowance holds are ever parsed and worked on at
  // once. The text itself is freed once parsed.
  struct JsonBody {
    json value;
    std::shared_ptr<const HeldBody> share;
  };

  // The JSON body of a POST, read under the nesting limit; none after the
  // refusal was answered (too large, too many at once, or nested deeper).
  // Text that is no JSON at all is null, as a missing body is: the routes
  // then use their defaults.
  std::optional<JsonBody> take_json(const httplib::ContentReader& reader, httplib::Response& res) {
    const std::shared_ptr<HeldBody> body = take_body(reader, res);
    if (!body) return std::nullopt;
    const std::string_view text = body->bytes();
    if (text.empty()) return JsonBody{json(nullptr), body};
    auto read = base::read_json(text);
    body->drop_bytes();
    if (read) return JsonBody{*std::move(read), body};
    if (read.error().kind == base::JsonError::Kind::too_deep) {
      refuse(res, 400, read.error().text);
      return std::nullopt;
    }
    return JsonBody{json(nullptr), body};
  }

  void serve_stream(httplib::Response& res, StreamKind kind, std::string command, json args) {
    args["channel"] = json{{"__channel", "event-stream"}};
    auto sink = std::make_shared<StreamSink>();
    {
      std::lock_guard lock(streams_mutex);
      std::erase_if(streams, [](const auto& w) { return w.expired(); });
      streams.push_back(sink);
    }
    app.handle(app::CommandCall{std::move(command), args.dump(-1, ' ', false, json::error_handler_t::replace), sink,
                                app::Resolver([sink](bool ok, std::string text) { sink->finish(ok, std::move(text)); })});
    res.set_header("Cache-Control", "no-store");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [sink, kind, first](size_t, httplib::DataSink& out) {
          auto write = [&](const std::string& frame) {
            if (out.write(frame.data(), frame.size())) return true;
            sink->gone();
            return false;
          };
          if (!sink->listening()) return false;  // the transport stops
          // A broken stream is reported by the page, which does not reconnect.
          if (*first && !write("retry: 600000\n\n")) return false;
          *first = false;
          auto next = sink->next(100ms);
          switch (next.kind) {
            case StreamSink::Next::Kind::Message: return write(message_event(kind, next.text));
            case StreamSink::Next::Kind::End:
              if (!next.outcome.ok && !write(failure_event(kind, next.outcome.text))) return false;
              out.done();
              return true;
            case StreamSink::Next::Kind::Nothing:
              // A comment line, which the page ignores: a closed connection
              // shows only when a write fails, and the command must learn
              // that the page has gone even while its engine is silent.
              return write(":\n\n");
          }
          return false;
        },
        [sink](bool) { sink->gone(); });
  }

  // GET /api/export: the database the query names, as a PGN file in
  // pieces of about store::kExportPiece bytes (few enough writes, and
  // nothing of the file held beyond one piece), as the store writes them. A name the route refuses (and a closed state, as the api command
  // has it) is answered as they answer it, 400 with the text. A store
  // failure during the walk comes after the status has gone out: the
  // download then ends without its last chunk, and the browser reports it
  // as failed rather than saving a file that ends short.
  void serve_export(const httplib::Request& req, httplib::Response& res) {
    server::Shared state = app.slot()->get();
    if (!state) return answer(res, Outcome{false, "db gesloten"});
    const std::string_view target = req.target;
    const std::size_t query = target.find('?');
    auto source = server::export_source(
        *state, server::parse_query(query == std::string_view::npos ? std::string_view() : target.substr(query + 1)));
    if (!source) return answer(res, Outcome{false, source.error()});
    res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + percent_encoded(source->file));
    res.set_chunked_content_provider(
        "application/x-chess-pgn; charset=utf-8",
        [this, state, db = source->db](std::size_t, httplib::DataSink& sink) {
          std::string piece;
          bool sending = true;
          auto send = [&] {
            sending = !stopping.load() && sink.write(piece.data(), piece.size());
            piece.clear();
            return sending;
          };
          const auto written = store::export_pgn(*db, [&](std::string_view game) {
            piece += game;
            return piece.size() < store::kExportPiece || send();
          });
          if (!written || !sending || (!piece.empty() && !send())) return false;
          sink.done();
          return true;
        });
  }

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Server::mark_checked();
      return check_request(req, res);
    });
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { Server::answering(res); });
    // A client that asks before sending a large body hears at once that it
    // is too large (the check above then never sees the request).
    server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      const std::optional<uint64_t> length = content_length(req);
      if (length && *length > body_limit(req)) {
        refuse(res, 413, too_large_text(body_limit(req)));
        // This answer goes out without cpp-httplib's own length header; a
        // client could not tell where it ends.
        res.set_header("Content-Length", std::to_string(res.body.size()));
        return 413;
      }
      return 100;
    });

    server.Get("/api/db-status", [this](const httplib::Request&, httplib::Response& res) {
      answer(res, call("db_status", "{}"));
    });
    server.Get("/api/eval", [this](const httplib::Request& req, httplib::Response& res) {
      json args{{"fen", req.get_param_value("fen")}};
      const std::string lines = req.get_param_value("lines");
      const auto number = base::read_json(lines);
      args["lines"] = number && number->is_number_integer() ? *number : json(lines);
      serve_stream(res, StreamKind::Analysis, "eval_channel", std::move(args));
    });
    server.Get("/api/engines/install", [this](const httplib::Request& req, httplib::Response& res) {
      serve_stream(res, StreamKind::Install, "install_engine_channel", json{{"pkg", req.get_param_value("pkg")}});
    });
    server.Get("/api/engines/download", [this](const httplib::Request& req, httplib::Response& res) {
      serve_stream(res, StreamKind::Download, "download_net_channel", json{{"net", req.get_param_value("net")}});
    });
    server.Post("/api/import", [this](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
      std::optional<app::Upload> upload = receive_upload(reader, res);
      if (!upload) return;
      json args{{"create", req.get_param_value("create") == "1"}};
      args["db"] = req.has_param("db") ? json(req.get_param_value("db")) : json(nullptr);
      if (req.get_param_value("book") == "1") args["book"] = true;
      answer(res, call("import_pgn", args.dump(-1, ' ', false, json::error_handler_t::replace), nullptr,
                       *std::move(upload)));
    });
    // The database export as the file the page's download link saves: the
    // export route's PGN text, written out game by game as it is produced
    // (chunked), so that neither the text nor its JSON is ever held whole.
    server.Get("/api/export", [this](const httplib::Request& req, httplib::Response& res) { serve_export(req, res); });
#ifdef MAROLIN_TEST_COMMANDS
    if (options.command_endpoint) command_routes();
#endif
    server.Get(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      answer(res, call("api", json{{"method", req.method}, {"path", req.target}, {"body", nullptr}}.dump(
                                  -1, ' ', false, json::error_handler_t::replace)));
    });
    server.Post(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
      std::optional<JsonBody> body = take_json(reader, res);
      if (!body) return;
      // The parsed body goes as soon as its text is made.
      std::string args = json{{"method", req.method}, {"path", req.target}, {"body", std::move(body->value)}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
      answer(res, call("api", std::move(args)), std::move(body->share));
    });
    // Any other POST: its body is never read.
    server.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      refuse(res, 404, "niet gevonden");
    });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.path == "/" ? "/index.html" : req.path;
      std::optional<StaticFile> file = options.files ? options.files(path) : std::nullopt;
      if (!file) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_header("Cache-Control", "no-store");
      if (!file->policy.empty()) res.set_header("Content-Security-Policy", file->policy);
      send_as_is(res, std::move(file->body), file->mime);
    });
  }

#ifdef MAROLIN_TEST_COMMANDS
  // The desktop shell's side, played over HTTP for the page tests.
  void command_routes() {
    server.Post(std::string(kCommandPath), [this](const httplib::Request&, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
      std::optional<JsonBody> body = take_json(reader, res);
      if (!body) return;
      const json& call_json = body->value;
      if (!call_json.is_object() || !call_json.contains("name") || !call_json["name"].is_string()) {
        res.status = 400;
        res.set_content(error_json("verwacht {name, args}"), "application/json");
        return;
      }
      std::string name = call_json["name"].get<std::string>();
      std::string args = (call_json.contains("args") ? call_json["args"] : json(nullptr))
                             .dump(-1, ' ', false, json::error_handler_t::replace);
      body->value = nullptr;
      answer(res, call(std::move(name), std::move(args)), std::move(body->share));
    });
    server.Post(std::string(kPendingPath), [this](const httplib::Request&, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
      const std::optional<JsonBody> body = take_json(reader, res);
      if (!body) return;
      const json& value = body->value;
      if (!value.is_object() || !value.contains("path") || !value["path"].is_string()) {
        res.status = 400;
        res.set_content(error_json("verwacht {path}"), "application/json");
        return;
      }
      app.pending().set(value["path"].get<std::string>());
      res.set_content("null", "application/json");
    });
  }
#endif
};

HttpTransport::HttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpTransport::~HttpTransport() { stop(); }

base::Result<std::unique_ptr<HttpTransport>, std::string> HttpTransport::start(app::App& app, Options options) {
  if (options.token.empty()) options.token = random_token();
  auto impl = std::make_unique<Impl>(app, std::move(options));
  impl->server.new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
  impl->server.header_deadline = impl->options.header_deadline;
  impl->server.set_keep_alive_timeout(impl->options.idle_limit.count());
  impl->server.set_read_timeout(impl->options.idle_limit);
  impl->server.set_keep_alive_max_count(1000000);
  // Headers and body leave in separate writes: without this the second one
  // waits for the client's delayed acknowledgement, some 40 ms per request.
  impl->server.set_tcp_nodelay(true);
  impl->routes();
  if (impl->options.port == 0) {
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
  } else {
    impl->port = impl->server.bind_to_port("127.0.0.1", impl->options.port) ? impl->options.port : -1;
  }
  if (impl->port <= 0) return base::fail(fmt::format("kan niet luisteren op 127.0.0.1:{}", impl->options.port));
  impl->server.widen_backlog();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

int HttpTransport::port() const { return impl_->port; }
const std::string& HttpTransport::token() const { return impl_->options.token; }
std::string HttpTransport::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, token()); }

void HttpTransport::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping.store(true);
  {
    std::lock_guard lock(impl_->streams_mutex);
    for (auto& w : impl_->streams)
      if (auto sink = w.lock()) sink->gone();
  }
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace transport
