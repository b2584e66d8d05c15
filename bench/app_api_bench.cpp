// Costs of the program core's command layer:
// - Api/Direct and Api/Http: one `api` round trip straight through the
//   command handler, and the same request through the test HTTP transport
//   (a keep-alive loopback client with the token header). Their difference
//   is what the transport adds. Routes: GET /api/import/progress (no
//   database work: the layers' own cost), GET /api/stats and POST
//   /api/explore (the cached start position and a counted one) on a large
//   database: MAROLIN_BENCH_DB, default /tmp/i28-bench/query-1000000.zelk
//   (opened as the main database, so use a copy: its puzzle database is
//   created beside it). A route the router does not know yet is reported
//   as an error of that benchmark, not timed.
// - EngineLineToChannel: from an engine's "info" line written on its
//   standard output to the analysis message leaving eval_channel's sink.
//   The engine is this program itself in engine mode (below), which copies
//   lines from a FIFO to its output as soon as they arrive, so the figure
//   includes one extra pipe hop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "http_transport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kEngineFifoEnv = "MAROLIN_BENCH_ENGINE_FIFO";

// ---- engine mode: a UCI engine whose lines come from a FIFO ----

int run_engine(const char* fifo) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::thread relay([fifo] {
    std::ifstream in(fifo);
    std::string line;
    while (std::getline(in, line)) {
      line += '\n';
      (void)!::write(1, line.data(), line.size());
    }
  });
  relay.detach();
  std::string command;
  while (std::getline(std::cin, command)) {
    std::string reply;
    if (command == "uci") reply = "id name bench\nuciok\n";
    else if (command == "isready") reply = "readyok\n";
    else if (command == "stop") reply = "bestmove e2e4\n";
    else if (command == "quit") break;
    if (!reply.empty()) (void)!::write(1, reply.data(), reply.size());
  }
  std::_Exit(0);
}

// ---- the program core ----

std::string temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "marolin-app-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
  return pattern;
}

struct Core {
  Core(const fs::path& data, const fs::path& db) {
    app::StartPlan plan = app::plan_start({"--db", db.string()}, data, data);
    app::Host host;
    host.exit_now = [](int code) { std::_Exit(code); };
    program = app::App::start(std::move(plan), std::move(host));
    program->wait_for_open_worker();
    auto server = transport::HttpTransport::start(*program, {});
    if (!server) throw std::runtime_error(server.error());
    http = *std::move(server);
  }
  ~Core() {
    http.reset();
    program.reset();
  }

  struct Outcome {
    bool ok = false;
    std::string text;
  };
  Outcome call(std::string name, std::string args, std::shared_ptr<app::ChannelSink> channel = nullptr) {
    std::promise<Outcome> promise;
    auto answer = promise.get_future();
    program->handle(app::CommandCall{std::move(name), std::move(args), std::move(channel),
                                     app::Resolver([&promise](bool ok, std::string text) {
                                       promise.set_value(Outcome{ok, std::move(text)});
                                     })});
    return answer.get();
  }

  std::unique_ptr<app::App> program;
  std::unique_ptr<transport::HttpTransport> http;
};

Core& core() {
  static const std::string data = temp_folder();
  const char* db = std::getenv("MAROLIN_BENCH_DB");
  static Core c(data, db ? db : "/tmp/i28-bench/query-1000000.zelk");
  return c;
}

struct Request {
  const char* method;
  const char* path;
  const char* body;  // JSON text, or null
};
const Request kRequests[] = {
    {"GET", "/api/import/progress", nullptr},
    {"GET", "/api/stats", nullptr},
    // The start position's answer is cached after the first request; the
    // position after 1.e4 e5 2.Nf3 Nc6 is counted every time.
    {"POST", "/api/explore", R"({"fen":"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"})"},
    {"POST", "/api/explore", R"({"fen":"r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3"})"},
};

std::string label(const Request& r) { return std::string(r.method) + " " + r.path + (r.body ? " " + std::string(r.body) : ""); }

void Api_Direct(benchmark::State& state) {
  Core& c = core();
  const Request& r = kRequests[state.range(0)];
  const std::string args =
      json{{"method", r.method}, {"path", r.path}, {"body", r.body ? json::parse(r.body) : json(nullptr)}}.dump();
  if (auto first = c.call("api", args); !first.ok) return state.SkipWithError(first.text.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(c.call("api", args));
  state.SetLabel(label(r));
}

void Api_Http(benchmark::State& state) {
  Core& c = core();
  const Request& r = kRequests[state.range(0)];
  httplib::Client client("127.0.0.1", c.http->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers token{{std::string(transport::kTokenHeader), c.http->token()}};
  auto send = [&] {
    return r.body ? client.Post(r.path, token, r.body, "application/json") : client.Get(r.path, token);
  };
  if (auto first = send(); !first || first->status != 200)
    return state.SkipWithError(first ? first->body.c_str() : "no answer");
  for (auto _ : state) {
    auto res = send();
    if (!res) return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetLabel(label(r));
}

BENCHMARK(Api_Direct)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(Api_Http)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A channel that stamps the moment each message leaves the command.
class StampingSink : public app::ChannelSink {
 public:
  bool send(std::string message) override {
    const auto at = Clock::now();
    const json m = json::parse(message);
    {
      std::lock_guard lock(mutex_);
      last_count_ = m["nps"].get<uint64_t>();
      last_at_ = at;
    }
    cv_.notify_all();
    return true;
  }
  bool listening() const override { return true; }
  // When the message of count `n` left, waiting for it.
  Clock::time_point wait_for(uint64_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return last_count_ >= n; });
    return last_at_;
  }
  // Whether the message of count `n` left within `limit`.
  bool came_within(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return last_count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t last_count_ = 0;
  Clock::time_point last_at_;
};

// The relaying engine, added and made active once (the benchmark function
// runs several times), with our end of its FIFO kept open throughout.
struct Relay {
  Relay() {
    Core& c = core();
    const fs::path folder = temp_folder();
    const fs::path fifo = folder / "lines";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path engine = folder / "engine";
    {
      std::ofstream script(engine);
      script << "#!/bin/sh\n" << kEngineFifoEnv << "='" << fifo.string() << "' exec '" << self.string() << "'\n";
    }
    fs::permissions(engine, fs::perms::owner_all);
    auto api = [&](const char* path, const json& body) {
      return c.call("api", json{{"method", "POST"}, {"path", path}, {"body", body}}.dump());
    };
    if (auto r = api("/api/engines/add", json{{"name", "relay"}, {"path", engine.string()}}); !r.ok)
      throw std::runtime_error(r.text);
    if (auto r = api("/api/engines/select", json{{"name", "relay"}}); !r.ok) throw std::runtime_error(r.text);
    out = ::open(fifo.c_str(), O_WRONLY);  // the started engine's reader is waiting for it
  }
  int out = -1;
  uint64_t count = 0;
};

void EngineLineToChannel(benchmark::State& state) {
  Core& c = core();
  static Relay relay;
  auto sink = std::make_shared<StampingSink>();
  std::promise<Core::Outcome> ended;
  auto stream_end = ended.get_future();
  const std::string args =
      json{{"fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"}, {"lines", 1}, {"channel", 1}}.dump();
  c.program->handle(app::CommandCall{"eval_channel", args, sink,
                                     app::Resolver([&ended](bool ok, std::string text) {
                                       ended.set_value(Core::Outcome{ok, std::move(text)});
                                     })});
  auto line_of = [](uint64_t n) {
    // Depths are small numbers: the line's nps carries the count instead.
    return "info depth 20 multipv 1 score cp 20 nodes 1000 nps " + std::to_string(n) + " pv e2e4 e7e5\n";
  };
  // Lines written before the search has started belong to the previous
  // one and are dropped: write until one comes through.
  for (;;) {
    const std::string line = line_of(++relay.count);
    (void)!::write(relay.out, line.data(), line.size());
    if (sink->came_within(relay.count, std::chrono::milliseconds(50))) break;
  }
  for (auto _ : state) {
    const uint64_t n = ++relay.count;
    const std::string line = line_of(n);
    const auto written = Clock::now();
    (void)!::write(relay.out, line.data(), line.size());
    const auto left = sink->wait_for(n);
    state.SetIterationTime(std::chrono::duration<double>(left - written).count());
  }
  c.call("stop_eval", "{}");
  if (const auto end = stream_end.get(); !end.ok) state.SkipWithError(end.text.c_str());
}

BENCHMARK(EngineLineToChannel)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* fifo = std::getenv(kEngineFifoEnv)) return run_engine(fifo);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
