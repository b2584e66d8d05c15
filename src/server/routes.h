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

// The pawn-structure tutor: structures, tabiyas and the analyses over the
// stored games and the built-in tabiyas (routes_tutor.cpp).
runtime::Task<RouteResult> tabiyas_list(const RouteCall& call);
runtime::Task<RouteResult> tutor_structures(const RouteCall& call);
runtime::Task<RouteResult> tutor_structure(const RouteCall& call);
runtime::Task<RouteResult> tutor_save(const RouteCall& call);
runtime::Task<RouteResult> tutor_delete(const RouteCall& call);
runtime::Task<RouteResult> tutor_validate(const RouteCall& call);
runtime::Task<RouteResult> tutor_classify(const RouteCall& call);
runtime::Task<RouteResult> tabiya_fen(const RouteCall& call);
runtime::Task<RouteResult> tabiya_save(const RouteCall& call);
runtime::Task<RouteResult> tabiya_delete(const RouteCall& call);
runtime::Task<RouteResult> structure_coverage(const RouteCall& call);
runtime::Task<RouteResult> tabiyas_for_structure(const RouteCall& call);

}  // namespace server::routes
