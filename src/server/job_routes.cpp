// The routes of the job protocol: the PGN import's progress and cancel, and
// the opening reclassification's start, progress and cancel. A cancel only
// sets the flag: the job stays running until it has stored its outcome, so
// a start in that time is still refused.
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/jobs.h"
#include "server/routes.h"

namespace server::routes {

using nlohmann::json;

runtime::Task<RouteResult> import_progress(const RouteCall& call) {
  co_return progress_json(call.state->import);
}

runtime::Task<RouteResult> import_cancel(const RouteCall& call) {
  call.state->import.cancel.store(true);
  co_return json{{"cancelling", true}};
}

runtime::Task<RouteResult> reclassify_start(const RouteCall& call) {
  auto claim = claim_job(call.state->reclass, kReclassRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  claim->record().reset();
  spawn_reclassify_job(call.state, *std::move(claim));
  co_return json{{"started", true}};
}

runtime::Task<RouteResult> reclassify_progress(const RouteCall& call) {
  co_return progress_json(call.state->reclass);
}

runtime::Task<RouteResult> reclassify_cancel(const RouteCall& call) {
  call.state->reclass.cancel.store(true);
  co_return json{{"cancelling", true}};
}

}  // namespace server::routes
