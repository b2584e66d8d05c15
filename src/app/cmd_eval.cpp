// The streaming analysis commands. eval_channel reads its arguments and runs
// the engine module's analysis stream on the active engine (the one being
// started, when a start is under way), with the ticket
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
  engine::EngineRef engine = co_await server::engine_for_work(*state);
  if (!engine) co_return call.resolver.fail("geen engine actief");

  engine::AnalysisSink to_page{[sink](std::string message) { return sink->send(std::move(message)); },
                               [sink] { return sink->listening(); }};
  auto streamed = co_await engine::stream_analysis(std::move(engine), std::move(fen), lines, std::move(ticket),
                                                   std::move(to_page));
  if (!streamed) co_return call.resolver.fail(streamed.error().text());
  call.resolver.reply("null");
}

runtime::Task<void> stop_eval(App& app, CommandCall call) {
  if (!app.slot()->get()) co_return call.resolver.fail("db gesloten");
  call.resolver.reply("null");
}

}  // namespace app::commands
