// The streaming analysis commands. eval_channel re-points the active engine
// at a position and sends the page one message per new set of engine lines
// until stop_eval, the end of the engine's output, or a page that no longer
// listens; then it stops the engine's search. Every wait lasts at most
// 100 ms, so a stop or a page that has gone is seen within that time even
// while the engine is silent.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "app/internal.h"
#include "core/fen_services.h"
#include "engine/engine.h"

namespace app {

using nlohmann::json;

int side_sign(std::string_view fen) {
  // The second white-space separated field; "b" alone means Black to move.
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < fen.size() && (fen[i] == ' ' || fen[i] == '\t' || fen[i] == '\n' || fen[i] == '\r')) ++i;
  };
  auto skip_word = [&] {
    while (i < fen.size() && !(fen[i] == ' ' || fen[i] == '\t' || fen[i] == '\n' || fen[i] == '\r')) ++i;
  };
  skip_space();
  skip_word();
  skip_space();
  const std::size_t start = i;
  skip_word();
  return fen.substr(start, i - start) == "b" ? -1 : 1;
}

std::string analysis_message(std::string_view fen, int sign, const engine::Lines& lines) {
  json out_lines = json::array();
  for (const engine::Eval& e : lines) {
    std::vector<std::string> san = core::uci_pv_to_san(fen, e.pv);
    if (san.size() > 12) san.resize(12);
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

namespace commands {

using namespace std::chrono_literals;

runtime::Task<void> eval_channel(App& app, CommandCall call) {
  std::string fen;
  uint8_t lines = 1;
  std::shared_ptr<ChannelSink> sink;
  {
    const Args args("eval_channel", call.args);
    auto f = args.text("fen");
    if (!f) co_return call.resolver.fail(std::move(f).error());
    auto l = args.u8("lines");
    if (!l) co_return call.resolver.fail(std::move(l).error());
    auto c = args.channel("channel", call);
    if (!c) co_return call.resolver.fail(std::move(c).error());
    fen = *std::move(f);
    lines = *l;
    sink = *std::move(c);
  }
  server::Shared state = app.slot()->get();
  if (!state) co_return call.resolver.fail("db gesloten");
  engine::EngineRef engine;
  {
    auto engines = co_await state->engines.lock();
    if (engines->active) engine = engines->active->engine;
  }
  if (!engine) co_return call.resolver.fail("geen engine actief");

  const int sign = side_sign(fen);
  engine->set_multipv(lines);  // 0 becomes 1, above 8 becomes 8
  std::string position = fen;
  auto generation = co_await engine->analyze(std::move(position));
  if (!generation) co_return call.resolver.fail(generation.error().text());
  state->eval_stop.store(false);

  // Every list the engine published so far counts as unseen: the first wait
  // may hand an old list, which the generation test drops.
  runtime::WatchReceiver<engine::Lines> rx = engine->subscribe();
  for (;;) {
    if (state->eval_stop.load()) break;
    if (!sink->listening()) break;  // the page has gone: do not search on for nobody
    auto changed = co_await runtime::timeout(100ms, rx.changed());
    if (!changed) continue;
    if (!*changed) break;  // the engine's output has ended
    const engine::Lines current = rx.get();
    if (current.empty() || current.front().generation != *generation) continue;
    // A newer search has taken the engine over: this stream falls silent (a
    // stopped search repeats its last line, which may come only after the
    // next search has started) and waits for the stop or the engine's end.
    if (engine->generation() != *generation) continue;
    if (!sink->send(analysis_message(fen, sign, current))) break;
  }
  co_await engine->stop();
  call.resolver.reply("null");
}

runtime::Task<void> stop_eval(App& app, CommandCall call) {
  server::Shared state = app.slot()->get();
  if (!state) co_return call.resolver.fail("db gesloten");
  state->eval_stop.store(true);
  {
    auto engines = co_await state->engines.lock();
    if (engines->active) {
      engine::EngineRef engine = engines->active->engine;
      co_await engine->stop();
    }
  }
  call.resolver.reply("null");
}

}  // namespace commands

}  // namespace app
