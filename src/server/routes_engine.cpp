// The engine routes: the engine list with what detection finds, adding an
// entry (an executable file), choosing the active engine, setting an
// entry's option (restarting it when it runs, trying it when not) and one
// engine move at one of eight playing levels.
//
// Starts (select, setopt and its trials) take their turn and run
// without the engine-state lock (server/engine_start.h), bounded by the
// driver's handshake limit; every other engine route meanwhile takes the
// lock only briefly. An engine move waits for a start under way (or starts
// a broken active engine afresh), takes the lock only to copy the active
// engine and thinks without it.
//
// An option change is kept only when the engine declares it and survives
// it: the active engine's restart, or a trial start of an entry that does
// not run, must declare the option and the value in its handshake, then
// pass that handshake and one short search, and until it has, the list (in
// memory and in engines.json) and the running engine stay as they were.
// A refusal names what the engine allows, and an engine that dies on the
// value is told by the option's name and value.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/fen_services.h"
#include "engine/engine.h"
#include "engine/engine_list.h"
#include "server/app_state.h"
#include "server/engine_start.h"
#include "server/fields.h"
#include "server/routes.h"

namespace server::routes {

using nlohmann::json;

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A file (a link followed) that we may run: what an engine's start execs.
bool is_executable_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

engine::EngineConfig* find_config(engine::EngineState& s, const std::string& name) {
  auto it = std::ranges::find(s.configs, name, &engine::EngineConfig::name);
  return it == s.configs.end() ? nullptr : &*it;
}

json ok() { return json{{"ok", true}}; }

}  // namespace

runtime::Task<RouteResult> engines_list(const RouteCall& call) {
  auto engines = co_await call.state->engines.lock();
  json list = json::array();
  for (const auto& c : engines->configs) list.push_back(engine::engine_config_json(c));
  json detected = json::array();
  for (const auto& c : engine::detect_engines(engines->configs)) detected.push_back(engine::engine_config_json(c));
  json active = engines->active ? json(engines->active->name) : json(nullptr);
  co_return json{{"active", std::move(active)}, {"detected", std::move(detected)}, {"engines", std::move(list)}};
}

runtime::Task<RouteResult> engines_add(const RouteCall& call) {
  auto name = required_body_str(call.body, "name");
  if (!name) co_return base::fail(std::move(name).error());
  auto path = required_body_str(call.body, "path");
  if (!path) co_return base::fail(std::move(path).error());
  if (base::trim(*name).empty() || base::trim(*path).empty()) co_return text_failure("naam en pad verplicht");
  if (!exists(*path)) co_return text_failure("pad bestaat niet: " + *path);
  // Told now, not as the system's English refusal at the first start.
  if (!is_executable_file(*path)) co_return text_failure("geen uitvoerbaar bestand: " + *path);
  auto engines = co_await call.state->engines.lock();
  if (!find_config(*engines, *name)) {
    engines->configs.push_back(engine::EngineConfig{*name, *path, {}});
    engine::save_engine_configs(*engines);
  }
  co_return ok();
}

runtime::Task<RouteResult> engines_select(const RouteCall& call) {
  auto name = required_body_str(call.body, "name");
  if (!name) co_return base::fail(std::move(name).error());
  const EngineStartTurn turn = co_await call.state->engine_starts.lock();
  std::optional<EngineLaunch> launch;
  engine::EngineRef running;  // the engine of this name that is active already
  {
    auto engines = co_await call.state->engines.lock();
    if (engines->active && engines->active->name == *name) running = engines->active->engine;
    if (const engine::EngineConfig* config = find_config(*engines, *name))
      launch = EngineLaunch::of(*engines, *config);
  }
  // The active engine is kept when it still answers; one that has gone or
  // hangs (its barrier gives it up) is started afresh.
  if (running && !running->broken()) {
    auto answers = co_await running->sync();
    if (answers) co_return ok();
  }
  if (!launch) co_return text_failure("onbekende engine");
  auto started = co_await launch_active(*call.state, turn, *std::move(launch));
  if (!started) co_return text_failure(start_failure_text(started.error()));
  co_return ok();
}

runtime::Task<RouteResult> engines_setopt(const RouteCall& call) {
  auto engine_name = required_body_str(call.body, "engine");
  if (!engine_name) co_return base::fail(std::move(engine_name).error());
  auto option = required_body_str(call.body, "name");
  if (!option) co_return base::fail(std::move(option).error());
  const std::string value = optional_body_str(call.body, "value").value_or("");
  const std::string trimmed(base::trim(value));
  // Checked before anything is written: a refused option saved in the list
  // would make every later start of the engine fail.
  if (auto refusal = engine::option_refusal(*option, trimmed)) co_return text_failure(*std::move(refusal));
  if (auto refusal = engine::option_name_ambiguity(*option)) co_return text_failure(*std::move(refusal));
  if (!trimmed.empty() && !exists(trimmed) && same_option_name(*option, "WeightsFile"))
    co_return text_failure("bestand bestaat niet: " + value);

  const EngineStartTurn turn = co_await call.state->engine_starts.lock();
  std::optional<OptionChange> change;
  {
    auto engines = co_await call.state->engines.lock();
    engine::EngineConfig* config = find_config(*engines, *engine_name);
    if (!config) co_return text_failure("onbekende engine");
    change = option_change(*engines, *config, *option, trimmed);
  }
  // A value the engine does not survive (it exits on it, at once or at its
  // first search) would make every later start of it fail: it is not kept.
  auto kept = co_await keep_option_change(*call.state, turn, *std::move(change));
  if (!kept) co_return text_failure(std::move(kept).error());
  co_return ok();
}

runtime::Task<RouteResult> engine_move(const RouteCall& call) {
  auto fen = required_body_str(call.body, "fen");
  if (!fen) co_return base::fail(std::move(fen).error());
  // The low 32 bits of a non-negative integer; anything else plays at full strength.
  const auto asked = body_field_u64(call.body, "level");
  const uint32_t level = std::clamp<uint32_t>(asked ? static_cast<uint32_t>(*asked) : 8u, 1u, 8u);
  const uint32_t skill = level * 20 / 8;
  const uint64_t think_ms = 100 + 150 * uint64_t{level};

  engine::EngineRef engine;
  engine::Result<std::optional<std::string>> reply;
  // A move that finds the engine broken before its search could start (the
  // search before it left the engine hung, or the process was killed a
  // moment ago) is asked of a fresh one, once.
  for (bool first = true;; first = false) {
    auto for_work = co_await engine_for_work(*call.state);
    if (!for_work) co_return text_failure(std::move(for_work).error());
    engine = *std::move(for_work);
    if (!engine) co_return text_failure("geen actieve engine");
    std::string position = *fen;
    reply = co_await engine->bestmove(std::move(position), think_ms, skill);
    if (reply || !first || !engine->broken()) break;
  }
  if (!reply) {
    // A position our rules refuse never reaches the engine; to the page it
    // is a move that cannot be played there.
    if (reply.error().code == engine::ErrorCode::InvalidFen) co_return text_failure("engine-zet ongeldig");
    co_return text_failure(reply.error().text());
  }
  // An engine that broke while it thought gave no move because it is gone.
  if (!*reply && engine->broken()) co_return text_failure(engine->failure().text());
  if (!*reply) co_return text_failure("engine gaf geen zet");
  const std::string& uci = **reply;
  auto played = core::apply_uci(*fen, uci);
  if (!played) co_return text_failure("engine-zet ongeldig");
  auto [over, result] = core::game_status(played->second);
  co_return json{{"fen", played->second},
                 {"over", over},
                 {"result", result ? json(*result) : json(nullptr)},
                 {"san", played->first},
                 {"uci", uci}};
}

}  // namespace server::routes
