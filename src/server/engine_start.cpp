#include "server/engine_start.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace server {

namespace {

constexpr const char* kStartPosition = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr uint64_t kProofMs = 50;

// The engine passed its short search: it answered, and is still there.
runtime::Task<engine::Result<void>> prove_by_search(engine::Engine& started) {
  auto move = co_await started.bestmove(kStartPosition, kProofMs, std::nullopt);
  if (!move) co_return base::fail(move.error());
  if (started.broken()) co_return base::fail(started.failure());
  // Every engine has a move in the start position: none in time is a
  // search that did not come back.
  if (!*move) co_return base::fail(engine::Error::of(engine::ErrorCode::Unresponsive));
  co_return engine::Result<void>{};
}

}  // namespace

bool same_option_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

EngineLaunch EngineLaunch::of(const engine::EngineState& state, const engine::EngineConfig& config) {
  EngineLaunch launch{config.name, config.path, {}, state.timeouts};
  for (const auto& o : config.options) launch.options.emplace_back(o.name, o.value);
  return launch;
}

std::string start_failure_text(const engine::Error& error) { return "kon engine niet starten: " + error.text(); }

std::string option_failure_text(bool restart, std::string_view name, std::string_view value,
                                const engine::Error& error) {
  if (error.code == engine::ErrorCode::OptionRefused)
    return std::string(name) + "=" + std::string(value) + ": " + error.text();
  const bool unrunnable = error.code == engine::ErrorCode::Io;
  std::string reason = error.text();
  if (!unrunnable) {
    reason = value.empty() ? "zonder " + std::string(name) + ": " + reason
                           : std::string(name) + "=" + std::string(value) + ": " + reason;
  }
  if (restart) return "kon engine niet herstarten: " + reason;
  return unrunnable ? start_failure_text(error) : reason;
}

runtime::Task<engine::Result<void>> try_launch(const EngineStartTurn&, EngineLaunch launch,
                                               std::optional<engine::Engine::Option> checked) {
  auto started = co_await engine::Engine::spawn(std::move(launch.name), std::move(launch.path),
                                                std::move(launch.options), launch.timeouts, {}, std::move(checked));
  if (!started) co_return base::fail(started.error());
  auto proven = co_await prove_by_search(**started);
  // The trial ends with this frame: the engine is told "quit", and ended in
  // the background should it linger.
  co_return proven;
}

runtime::Task<engine::Result<void>> launch_active(AppState& state, const EngineStartTurn&, EngineLaunch launch,
                                                  StartProof proof, std::optional<engine::Engine::Option> checked) {
  std::string name = launch.name;
  auto started = co_await engine::Engine::spawn(std::move(launch.name), std::move(launch.path),
                                                std::move(launch.options), launch.timeouts, {}, std::move(checked));
  if (!started) co_return base::fail(started.error());
  if (proof == StartProof::Search) {
    auto proven = co_await prove_by_search(**started);
    if (!proven) co_return base::fail(proven.error());  // dropping it ends the process
  }
  std::optional<engine::ActiveEngine> replaced;  // ended (when nothing else holds it) after the lock
  {
    auto engines = co_await state.engines.lock();
    replaced = std::exchange(engines->active, engine::ActiveEngine{std::move(name), *std::move(started)});
  }
  co_return engine::Result<void>{};
}

OptionChange option_change(const engine::EngineState& state, const engine::EngineConfig& entry, std::string option,
                           std::string value) {
  engine::EngineConfig tried = entry;
  std::erase_if(tried.options, [&](const engine::EngineOption& o) { return same_option_name(o.name, option); });
  if (!value.empty()) tried.options.push_back(engine::EngineOption{option, value});
  const bool active = state.active && state.active->name == entry.name;
  return OptionChange{entry.name, tried.options, EngineLaunch::of(state, tried), active, std::move(option),
                      std::move(value)};
}

runtime::Task<base::Result<void, std::string>> keep_option_change(AppState& state, const EngineStartTurn& turn,
                                                                  OptionChange change) {
  // A removal needs no declaration: it is how an option the engine does
  // not know (kept by an older version) leaves the list.
  std::optional<engine::Engine::Option> checked;
  if (!change.value.empty()) checked = engine::Engine::Option{change.option, change.value};
  // (An if, not a conditional: g++ 12 mishandles co_await inside one.)
  engine::Result<void> started;
  if (change.active)
    started = co_await launch_active(state, turn, std::move(change.launch), StartProof::Search, std::move(checked));
  else
    started = co_await try_launch(turn, std::move(change.launch), std::move(checked));
  if (!started) co_return base::fail(option_failure_text(change.active, change.option, change.value, started.error()));
  // Only starters (in their turn, as this one) change an entry's options.
  auto engines = co_await state.engines.lock();
  auto entry = std::ranges::find(engines->configs, change.engine, &engine::EngineConfig::name);
  if (entry != engines->configs.end()) {
    entry->options = std::move(change.options);
    engine::save_engine_configs(*engines);
  }
  co_return base::Result<void, std::string>{};
}

runtime::Task<base::Result<engine::EngineRef, std::string>> engine_for_work(AppState& state) {
  const EngineStartTurn turn = co_await state.engine_starts.lock();
  EngineLaunch launch;
  {
    auto engines = co_await state.engines.lock();
    if (!engines->active) co_return engine::EngineRef{};
    const engine::EngineRef& active = engines->active->engine;
    if (!active->broken()) co_return active;
    auto config = std::ranges::find(engines->configs, engines->active->name, &engine::EngineConfig::name);
    // Without its entry there is nothing to start: the work fails with why it broke.
    if (config == engines->configs.end()) co_return active;
    launch = EngineLaunch::of(*engines, *config);
  }
  auto started = co_await launch_active(state, turn, std::move(launch));
  if (!started) co_return base::fail(start_failure_text(started.error()));
  auto engines = co_await state.engines.lock();
  co_return engines->active ? engines->active->engine : engine::EngineRef{};
}

}  // namespace server
