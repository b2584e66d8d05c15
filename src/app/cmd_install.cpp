// The command install_engine_channel: links Stockfish or Leela (lc0) for the
// user. It installs nothing: it answers with an entry of that name already
// in the engine list, else adds what detection finds on the system, and
// reports on the channel (one progress line, then one final message).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"

namespace app::commands {

using nlohmann::json;

runtime::Task<void> install_engine_channel(App& app, CommandCall call) {
  std::string pkg;
  std::shared_ptr<ChannelSink> sink;
  {
    const Args args("install_engine_channel", call.args);
    auto p = args.text("pkg");
    if (!p) co_return call.resolver.fail(std::move(p).error());
    auto c = args.channel("channel", call);
    if (!c) co_return call.resolver.fail(std::move(c).error());
    pkg = *std::move(p);
    sink = *std::move(c);
  }
  server::Shared state = app.slot()->get();
  if (!state) co_return call.resolver.fail("db gesloten");
  auto send = [&](const json& message) {
    (void)sink->send(message.dump(-1, ' ', false, json::error_handler_t::replace));  // a refusal changes nothing
  };

  const char* wanted = pkg == "stockfish" ? "Stockfish" : pkg == "lc0" ? "Leela (lc0)" : nullptr;
  if (!wanted) {
    send(json{{"done", true}, {"error", "onbekend pakket"}, {"ok", false}});
    co_return call.resolver.reply("null");
  }
  send(json{{"line",
             "Automatisch installeren kan alleen via Homebrew (macOS). Ik zoek naar een meegeleverde of "
             "geïnstalleerde engine…"}});

  auto linked = [](const engine::EngineConfig& c, const char* note) {
    return json{{"done", true}, {"name", c.name}, {"note", note}, {"ok", true}, {"path", c.path}};
  };
  {
    auto engines = co_await state->engines.lock();
    auto configured = std::ranges::find(engines->configs, std::string_view(wanted), &engine::EngineConfig::name);
    if (configured != engines->configs.end()) {
      send(linked(*configured, "al gekoppeld"));
    } else {
      const auto found = engine::detect_engines(engines->configs, app.options().detect_places());
      auto pick = std::ranges::find(found, std::string_view(wanted), &engine::EngineConfig::name);
      if (pick == found.end()) pick = found.begin();
      if (pick == found.end()) {
        send(json{{"done", true},
                  {"error", "geen engine gevonden — installeer Stockfish en voeg het pad handmatig toe"},
                  {"ok", false}});
      } else {
        engines->configs.push_back(engine::EngineConfig{pick->name, pick->path, {}});
        engine::save_engine_configs(*engines);
        send(linked(*pick, pick->name == wanted ? "gevonden en gekoppeld" : "andere engine gevonden en gekoppeld"));
      }
    }
  }
  call.resolver.reply("null");
}

}  // namespace app::commands
