// The test HTTP transport on cpp-httplib: the access checks, the routes that
// translate requests into commands, the event streams, and the page's files.
#include "http_transport.h"

#include <sys/random.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

std::optional<std::string> cookie_value(const std::string& header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string error_json(std::string_view text) {
  return json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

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
void send_as_is(httplib::Response& res, std::string body, const std::string& mime) {
  if (body.empty()) {
    res.set_content(std::move(body), mime);
    return;
  }
  auto held = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(held->size(), mime, [held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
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
    return StaticFile{std::move(body), mime_for(full), ""};
  };
}

struct HttpTransport::Impl {
  app::App& app;
  Options options;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Open event streams, ended when the transport stops.
  std::mutex streams_mutex;
  std::vector<std::weak_ptr<StreamSink>> streams;

  Impl(app::App& a, Options o) : app(a), options(std::move(o)) {}

  // Runs one command and waits for its answer.
  Outcome call(std::string name, std::string args, std::shared_ptr<app::ChannelSink> channel = nullptr) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    app.handle(app::CommandCall{std::move(name), std::move(args), std::move(channel),
                                app::Resolver([promise](bool ok, std::string text) {
                                  promise->set_value(Outcome{ok, std::move(text)});
                                })});
    return answer.get();
  }

  static void answer(httplib::Response& res, const Outcome& outcome) {
    if (outcome.ok) {
      send_as_is(res, outcome.text, "application/json");
    } else {
      res.status = 400;
      send_as_is(res, error_json(outcome.text), "application/json");
    }
  }

  bool our_host(const std::string& host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool our_origin(const std::string& origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  httplib::Server::HandlerResponse check_access(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](const char* why) {
      res.status = 403;
      res.set_content(error_json(why), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!our_host(req.get_header_value("Host"))) return refuse("onbekende host");
    if (req.has_header("Origin") && !our_origin(req.get_header_value("Origin"))) return refuse("onbekende herkomst");
    const auto cookie = cookie_value(req.get_header_value("Cookie"), kTokenCookie);
    if (cookie && same_secret(*cookie, options.token)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_param("token") && same_secret(req.get_param_value("token"), options.token)) {
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie,
                                               options.token));
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return refuse("geen toegang");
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

  void routes() {
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return check_access(req, res); });

    server.Get("/api/db-status", [this](const httplib::Request&, httplib::Response& res) {
      answer(res, call("db_status", "{}"));
    });
    server.Get("/api/eval", [this](const httplib::Request& req, httplib::Response& res) {
      json args{{"fen", req.get_param_value("fen")}};
      const std::string lines = req.get_param_value("lines");
      const json number = json::parse(lines, nullptr, false);
      args["lines"] = number.is_number_integer() ? number : json(lines);
      serve_stream(res, StreamKind::Analysis, "eval_channel", std::move(args));
    });
    server.Get("/api/engines/install", [this](const httplib::Request& req, httplib::Response& res) {
      serve_stream(res, StreamKind::Install, "install_engine_channel", json{{"pkg", req.get_param_value("pkg")}});
    });
    server.Get("/api/engines/download", [this](const httplib::Request& req, httplib::Response& res) {
      serve_stream(res, StreamKind::Download, "download_net_channel", json{{"net", req.get_param_value("net")}});
    });
    server.Post("/api/import", [this](const httplib::Request& req, httplib::Response& res) {
      json args{{"pgn", req.body}, {"create", req.get_param_value("create") == "1"}};
      args["db"] = req.has_param("db") ? json(req.get_param_value("db")) : json(nullptr);
      if (req.get_param_value("book") == "1") args["book"] = true;
      answer(res, call("import_pgn", args.dump(-1, ' ', false, json::error_handler_t::replace)));
    });
    // The database export as the file the page's download link saves: the
    // route's PGN text itself, not its JSON answer.
    server.Get("/api/export", [this](const httplib::Request& req, httplib::Response& res) {
      const json args{{"method", "GET"}, {"path", req.target}, {"body", nullptr}};
      const Outcome outcome = call("api", args.dump(-1, ' ', false, json::error_handler_t::replace));
      const json exported = outcome.ok ? json::parse(outcome.text, nullptr, false) : json();
      if (!exported.is_object() || !exported.contains("pgn") || !exported["pgn"].is_string()) {
        answer(res, outcome.ok ? Outcome{false, "export zonder PGN"} : outcome);
        return;
      }
      const std::string file = exported.value("file", std::string("partijen.pgn"));
      res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + percent_encoded(file));
      send_as_is(res, exported["pgn"].get<std::string>(), "application/x-chess-pgn; charset=utf-8");
    });
#ifdef MAROLIN_TEST_COMMANDS
    if (options.command_endpoint) command_routes();
#endif
    auto api = [this](const httplib::Request& req, httplib::Response& res) {
      json args{{"method", req.method}, {"path", req.target}, {"body", nullptr}};
      if (!req.body.empty()) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_discarded()) args["body"] = std::move(body);
      }
      answer(res, call("api", args.dump(-1, ' ', false, json::error_handler_t::replace)));
    };
    server.Get(R"(/api/.*)", api);
    server.Post(R"(/api/.*)", api);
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
    server.Post(std::string(kCommandPath), [this](const httplib::Request& req, httplib::Response& res) {
      const json call_json = json::parse(req.body, nullptr, false);
      if (!call_json.is_object() || !call_json.contains("name") || !call_json["name"].is_string()) {
        res.status = 400;
        res.set_content(error_json("verwacht {name, args}"), "application/json");
        return;
      }
      const json args = call_json.contains("args") ? call_json["args"] : json(nullptr);
      answer(res, call(call_json["name"].get<std::string>(), args.dump(-1, ' ', false, json::error_handler_t::replace)));
    });
    server.Post(std::string(kPendingPath), [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
        res.status = 400;
        res.set_content(error_json("verwacht {path}"), "application/json");
        return;
      }
      app.pending().set(body["path"].get<std::string>());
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
  // Every waiting request and every open event stream holds a thread.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(64); };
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
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

int HttpTransport::port() const { return impl_->port; }
const std::string& HttpTransport::token() const { return impl_->options.token; }
std::string HttpTransport::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, token()); }

void HttpTransport::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->streams_mutex);
    for (auto& w : impl_->streams)
      if (auto sink = w.lock()) sink->gone();
  }
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace transport
