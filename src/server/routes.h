// The route handlers that the route table names, by area. Each takes the
// request as the router hands it over and answers with a JSON value or a
// failure text (router.h).
#pragma once

#include "server/router.h"

namespace server::routes {

// Job progress, cancel and the opening reclassification (job_routes.cpp).
runtime::Task<RouteResult> import_progress(const RouteCall& call);
runtime::Task<RouteResult> import_cancel(const RouteCall& call);
runtime::Task<RouteResult> reclassify_start(const RouteCall& call);
runtime::Task<RouteResult> reclassify_progress(const RouteCall& call);
runtime::Task<RouteResult> reclassify_cancel(const RouteCall& call);

// The engine list, the active engine and engine moves (routes_engine.cpp).
runtime::Task<RouteResult> engines_list(const RouteCall& call);
runtime::Task<RouteResult> engines_add(const RouteCall& call);
runtime::Task<RouteResult> engines_select(const RouteCall& call);
runtime::Task<RouteResult> engines_setopt(const RouteCall& call);
runtime::Task<RouteResult> engine_move(const RouteCall& call);

// The built-in evaluator's breakdown (routes_eval.cpp).
runtime::Task<RouteResult> eval_breakdown(const RouteCall& call);
runtime::Task<RouteResult> eval_breakdown_batch(const RouteCall& call);

}  // namespace server::routes
