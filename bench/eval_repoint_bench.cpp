// Re-pointing a running analysis at a new position, through the commands as
// the page sends them: while one eval_channel stream delivers lines, the
// page closes it with stop_eval and opens the next one with eval_channel
// right behind it (the target probes of a selected piece do exactly this).
// Timed: from handing stop_eval to the command handler to the first message
// of the new stream, which the stream sends only for the new search's own
// lines (so it covers the stop, the stopped search's "bestmove", the
// barrier and the first scored line of the new position); and from the
// same moment to the answer that ends the old stream.
//
// Runs the program core on a fresh data folder with Debian's Stockfish as
// its active engine, alternates between two positions, and prints p50, p90
// and the slowest of the alternations (default 200: `eval_repoint_bench N`)
// together with the alternations that went wrong: a new stream that sent
// no line of its position within 5 s, or an old stream that had not ended
// 5 s after its stop.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/fen_services.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kStockfish = "/usr/games/stockfish";
constexpr auto kPatience = 5s;

const char* const kPositions[] = {
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
    "r1bqk2r/pppp1ppp/2n2n2/2b1p3/2B1P3/3P1N2/PPP2PPP/RNBQK2R b KQkq - 0 5",
};

// Records when the first message whose first move is legal in `fen` came.
class FirstLineSink : public app::ChannelSink {
 public:
  explicit FirstLineSink(std::string fen) : fen_(std::move(fen)) {
    auto legal = core::legal_moves_from_fen(fen_);
    if (legal) {
      for (const auto& m : *legal) sans_.push_back(m.san);
    }
  }
  bool send(std::string message) override {
    const auto at = Clock::now();
    const json m = json::parse(message);
    const json& lines = m["lines"];
    const bool own = !lines.empty() && !lines[0]["pv"].empty() &&
                     std::ranges::find(sans_, lines[0]["pv"][0].get<std::string>()) != sans_.end();
    std::lock_guard lock(mutex_);
    if (own && !first_) {
      first_ = at;
      cv_.notify_all();
    }
    return true;
  }
  bool listening() const override { return true; }
  std::optional<Clock::time_point> wait_first(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return first_.has_value(); });
    return first_;
  }

 private:
  std::string fen_;
  std::vector<std::string> sans_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> first_;
};

// A command's answer, and when it came.
struct Answer {
  bool ok = false;
  std::string text;
  Clock::time_point at;
};

struct Stream {
  std::shared_ptr<FirstLineSink> sink;
  std::future<Answer> ended;
};

struct Core {
  Core() {
    std::string pattern = (fs::temp_directory_path() / "marolin-repoint-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    folder = pattern;
    app::StartPlan plan = app::plan_start({}, folder / "home", folder / "data");
    app::Host host;
    host.exit_now = [](int code) { std::_Exit(code); };
    program = app::App::start(std::move(plan), std::move(host));
    program->wait_for_open_worker();
  }
  ~Core() {
    program.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::future<Answer> send(std::string name, const json& args, std::shared_ptr<app::ChannelSink> channel = nullptr) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    program->handle(app::CommandCall{std::move(name), args.dump(), std::move(channel),
                                     app::Resolver([promise](bool ok, std::string text) {
                                       promise->set_value(Answer{ok, std::move(text), Clock::now()});
                                     })});
    return answer;
  }
  void api(const char* path, const json& body) {
    auto [ok, text, at] = send("api", json{{"method", "POST"}, {"path", path}, {"body", body}}).get();
    if (!ok) throw std::runtime_error(std::string(path) + ": " + text);
  }
  Stream open(const std::string& fen) {
    auto sink = std::make_shared<FirstLineSink>(fen);
    auto ended = send("eval_channel", json{{"fen", fen}, {"lines", 1}, {"channel", 1}}, sink);
    return Stream{std::move(sink), std::move(ended)};
  }

  fs::path folder;
  std::unique_ptr<app::App> program;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!fs::exists(kStockfish)) {
    std::fprintf(stderr, "needs %s (Debian's stockfish package)\n", kStockfish);
    return 1;
  }
  Core core;
  core.api("/api/engines/add", json{{"name", "Stockfish"}, {"path", kStockfish}});
  core.api("/api/engines/select", json{{"name", "Stockfish"}});

  std::vector<double> times;
  std::vector<double> ends;
  int no_line = 0;
  int not_ended = 0;
  std::vector<Stream> lingering;
  Stream current = core.open(kPositions[0]);
  if (!current.sink->wait_first(kPatience)) {
    std::fprintf(stderr, "the first analysis sent no line\n");
    return 1;
  }
  for (int i = 1; i <= rounds; ++i) {
    const std::string fen = kPositions[i % 2];
    const auto t0 = Clock::now();
    auto stopped = core.send("stop_eval", json::object());
    Stream next = core.open(fen);
    const auto first = next.sink->wait_first(kPatience);
    if (first) times.push_back(ms(*first - t0));
    else ++no_line;
    (void)stopped.get();
    if (current.ended.wait_until(t0 + kPatience) != std::future_status::ready) {
      ++not_ended;
      lingering.push_back(std::move(current));
    } else {
      ends.push_back(ms(current.ended.get().at - t0));
    }
    current = std::move(next);
    // The next alternation re-points a running analysis.
    if (!first && !current.sink->wait_first(kPatience)) {
      current = core.open(fen);
      (void)current.sink->wait_first(kPatience);
    }
  }
  (void)core.send("stop_eval", json::object()).get();

  auto summary = [](std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    auto pct = [&](double p) {
      if (xs.empty()) return 0.0;
      const std::size_t k = std::min(xs.size() - 1, static_cast<std::size_t>(p * static_cast<double>(xs.size())));
      return xs[k];
    };
    std::printf("  p50 %.2f ms  p90 %.2f ms  slowest %.2f ms  (%zu timed)\n", pct(0.5), pct(0.9),
                xs.empty() ? 0.0 : xs.back(), xs.size());
  };
  std::printf("eval re-point (stop_eval + eval_channel to the first line of the new position), %d alternations\n",
              rounds);
  summary(times);
  std::printf("the old stream's end after its stop_eval\n");
  summary(ends);
  std::printf("  new stream without a line within 5 s: %d; old stream not ended 5 s after its stop: %d\n", no_line,
              not_ended);
  return 0;
}
