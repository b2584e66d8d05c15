#include "server/engine_start.h"

#include <optional>
#include <utility>

namespace server {

EngineLaunch EngineLaunch::of(const engine::EngineConfig& config) {
  EngineLaunch launch{config.name, config.path, {}};
  for (const auto& o : config.options) launch.options.emplace_back(o.name, o.value);
  return launch;
}

runtime::Task<engine::Result<void>> launch_active(AppState& state, const EngineStartTurn&, EngineLaunch launch) {
  std::string name = launch.name;
  auto started = co_await engine::Engine::spawn(std::move(launch.name), std::move(launch.path),
                                                std::move(launch.options));
  if (!started) co_return base::fail(started.error());
  std::optional<engine::ActiveEngine> replaced;  // killed (when nothing else holds it) after the lock
  {
    auto engines = co_await state.engines.lock();
    replaced = std::exchange(engines->active, engine::ActiveEngine{std::move(name), *std::move(started)});
  }
  co_return engine::Result<void>{};
}

runtime::Task<engine::EngineRef> engine_for_work(AppState& state) {
  { const EngineStartTurn turn = co_await state.engine_starts.lock(); }
  auto engines = co_await state.engines.lock();
  co_return engines->active ? engines->active->engine : nullptr;
}

}  // namespace server
