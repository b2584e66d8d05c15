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

}  // namespace server::routes
