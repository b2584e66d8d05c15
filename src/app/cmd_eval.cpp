// The streaming analysis commands. eval_channel reads its arguments and runs
// the engine module's analysis stream on the active engine (the one being
// started, when a start is under way; a fresh one, when it broke), and fails
// with the engine's failure when it breaks under the stream; with the ticket
// the command handler gave it when the command arrived; stop_eval has
// already ended, where it arrived, every stream whose command came before
// it (engine/analysis.h), and only answers.
#include "app/args.h"
#include "app/commands.h"
#include "engine/analysis.h"
#include "server/engine_start.h"

namespace app::commands {

runtime::Task<void> eval_channel(App& app, CommandCall call, engine::AnalysisStops::Ticket ticket) {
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

  engine::AnalysisSink to_page{[sink](std::string message) { return sink->send(std::move(message)); },
                               [sink] { return sink->listening(); }};
  // An engine that this analysis finds broken before its search could start
  // (the search before it left the engine hung, or the process was killed a
  // moment ago) is started afresh, once, for this analysis.
  for (bool first = true;; first = false) {
    auto for_work = co_await server::engine_for_work(*state);
    if (!for_work) co_return call.resolver.fail(std::move(for_work).error());
    engine::EngineRef engine = *std::move(for_work);
    if (!engine) co_return call.resolver.fail("geen engine actief");
    const uint64_t searches = engine->generation();
    auto streamed = co_await engine::stream_analysis(engine, fen, lines, ticket, to_page);
    if (streamed) break;
    if (first && engine->generation() == searches && engine->broken()) continue;
    co_return call.resolver.fail(streamed.error().text());
  }
  call.resolver.reply("null");
}

runtime::Task<void> stop_eval(App& app, CommandCall call) {
  if (!app.slot()->get()) co_return call.resolver.fail("db gesloten");
  call.resolver.reply("null");
}

}  // namespace app::commands
