// The live analysis stream, its messages and its stops.
#include "engine/analysis.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/fen_services.h"
#include "engine/update_thinning.h"
#include "rules/fen.h"

namespace engine {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// -1 when Black is to move in `fen` as the engine was given it (our own
// reading of the text, which engine_fen also uses), else +1.
int white_sign(std::string_view fen) {
  const std::string text = base::is_valid_utf8(fen) ? std::string(fen) : base::utf8_lossy(fen);
  auto pos = rules::parse_fen(text);
  return pos && pos->turn() == rules::Color::Black ? -1 : 1;
}

constexpr std::size_t kPvMoves = 12;

}  // namespace

std::string analysis_message(std::string_view fen, const Lines& lines) {
  const int sign = white_sign(fen);
  json out_lines = json::array();
  for (const Eval& e : lines) {
    std::vector<std::string> san = core::uci_pv_to_san(fen, e.pv);
    if (san.size() > kPvMoves) san.resize(kPvMoves);
    out_lines.push_back(json{{"cp", e.cp ? json(*e.cp * sign) : json(nullptr)},
                             {"depth", e.depth},
                             {"draw_rep", core::pv_has_repetition(fen, e.pv)},
                             {"end_fen", core::apply_pv_fen(fen, e.pv)},
                             {"mate", e.mate ? json(*e.mate * sign) : json(nullptr)},
                             {"pv", std::move(san)}});
  }
  json message{{"depth", lines.front().depth}, {"lines", std::move(out_lines)}, {"nps", lines.front().nps}};
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- stops ----

AnalysisStops::AnalysisStops(const runtime::Executor& executor)
    : tx_(std::move(runtime::make_watch<uint64_t>(executor, 0).first)), rx_(tx_.subscribe()) {}

AnalysisStops::Ticket AnalysisStops::begin_stream() {
  std::lock_guard lock(mutex_);
  return Ticket(stops_, rx_);
}

void AnalysisStops::stop_all() {
  std::lock_guard lock(mutex_);
  tx_.publish(++stops_);
}

bool AnalysisStops::Ticket::stopped() const { return stops_.get() > before_; }

runtime::Task<void> AnalysisStops::Ticket::wait() {
  for (;;) {
    if (stopped()) co_return;
    // The channel closes only with its owner; a stream outliving it ends.
    const bool open = co_await stops_.changed();
    if (!open) co_return;
  }
}

// ---- the stream ----

namespace {

enum class Wake { Lines, Ended, Stopped };

// The next change of the engine's lines, or the ticket's stop.
runtime::Task<Wake> next_wake(runtime::WatchReceiver<Lines>& rx, AnalysisStops::Ticket& ticket) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx.changed() || ticket.wait());
  if (r.index() == 1) co_return Wake::Stopped;
  co_return std::get<0>(r) ? Wake::Lines : Wake::Ended;
}

}  // namespace

runtime::Task<Result<void>> stream_analysis(EngineRef engine, std::string fen, uint8_t lines,
                                            AnalysisStops::Ticket ticket, AnalysisSink sink) {
  // Stopped before it began to run: the page has already left it.
  if (ticket.stopped()) co_return Result<void>{};
  engine->set_multipv(lines);  // 0 becomes 1, above 8 becomes 8
  auto generation = co_await engine->analyze(fen);
  if (!generation) co_return base::fail(generation.error());

  // Every list the engine published so far counts as unseen: the first wait
  // may hand an old list, which the generation test drops.
  runtime::WatchReceiver<Lines> rx = engine->subscribe();
  bool engine_broke = false;
  UpdateThinning thinning;
  // False when the page refused the message. A newer search has taken the
  // engine over: this stream falls silent (a stopped search repeats its
  // last line, which may come only after the next search has started) and
  // waits for its stop or the engine's end.
  auto send = [&](const Lines& current) {
    return engine->generation() != *generation || sink.send(analysis_message(fen, current));
  };
  for (;;) {
    if (ticket.stopped()) break;
    if (!sink.listening()) break;  // the page has gone: do not search on for nobody
    const auto now = UpdateThinning::Clock::now();
    if (auto held = thinning.take_due(now)) {
      if (!send(*held)) break;
      continue;
    }
    // At most 100 ms, so a page that has gone is seen while the engine is
    // silent; less when a held-back update falls due before.
    std::chrono::steady_clock::duration limit = 100ms;
    if (auto due = thinning.due()) limit = std::min(limit, *due - now);
    auto wake = co_await runtime::timeout(limit, next_wake(rx, ticket));
    if (!wake) continue;
    if (*wake == Wake::Ended) {
      // The engine's last lines are still shown, then why it stopped.
      if (auto held = thinning.take_held()) (void)send(*held);
      engine_broke = true;
      break;
    }
    if (*wake != Wake::Lines) break;
    Lines current = rx.get();
    if (current.empty() || current.front().generation != *generation) continue;
    bool refused = false;
    for (const Lines& out : thinning.offer(std::move(current), UpdateThinning::Clock::now())) {
      if (!send(out)) {
        refused = true;
        break;
      }
    }
    if (refused) break;
  }
  co_await engine->stop_search(*generation);
  // The page must hear why its analysis stopped, not see it fall silent.
  if (engine_broke) co_return base::fail(engine->failure());
  co_return Result<void>{};
}

}  // namespace engine
