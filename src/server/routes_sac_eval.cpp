// The routes of the sacrifice evaluation: start, progress and cancel. The
// start takes its parameters from the query string (a body is ignored); a
// number that does not read keeps its default. A start refused after the
// running flag was taken (no engine, an engine not in the user's list)
// releases the flag again and starts nothing.
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/fields.h"
#include "server/routes.h"
#include "server/sac_eval.h"

namespace server::routes {

using nlohmann::json;

runtime::Task<RouteResult> sac_eval_start(const RouteCall& call) {
  auto claim = claim_job(call.state->sac_eval, kEvalRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  // Before any wait: the previous run's done and result must not show
  // beside this run's running flag while the start waits.
  claim->record().reset();

  std::optional<std::string> asked;
  if (auto it = call.query.find("engine"); it != call.query.end()) asked = it->second;
  std::vector<engine::EngineConfig> configs;
  {
    auto engines = co_await call.state->engines.lock();
    configs = engines->configs;
  }
  auto path = allowed_engine_path(asked, configs, home_base(), engine::DetectPlaces::system());
  if (!path) co_return base::fail(std::move(path).error());  // the claim, dropped, frees the slot

  SacEvalParams params;
  params.engine_path = *std::move(path);
  if (auto v = query_number<uint8_t>(call.query, "depth")) params.depth = *v;
  if (auto v = query_number<int32_t>(call.query, "blunder_margin_cp")) params.blunder_margin_cp = *v;
  if (auto v = query_number<int32_t>(call.query, "sac_tolerance_cp")) params.sac_tolerance_cp = *v;
  if (auto v = query_number<int32_t>(call.query, "already_lost_cp")) params.already_lost_cp = *v;

  spawn_sac_eval_job(call.state, *std::move(claim), std::move(params));
  co_return json{{"started", true}};
}

runtime::Task<RouteResult> sac_eval_progress(const RouteCall& call) {
  co_return progress_json(call.state->sac_eval);
}

runtime::Task<RouteResult> sac_eval_cancel(const RouteCall& call) {
  call.state->sac_eval.cancel.store(true);
  co_return json{{"cancelling", true}};
}

}  // namespace server::routes
