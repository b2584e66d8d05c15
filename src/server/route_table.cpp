// The route table: every route the page can reach, by method and path
// pattern, with its handler. "{x:u32}" marks an unsigned 32-bit number,
// any other "{x}" free text (router.h).
#include "server/router.h"
#include "server/routes.h"

namespace server {

namespace {

const Route kRoutes[] = {
    // Jobs: PGN import progress and cancel, opening reclassification.
    {"GET", "/api/import/progress", routes::import_progress},
    {"POST", "/api/import/cancel", routes::import_cancel},
    {"POST", "/api/openings/reclassify", routes::reclassify_start},
    {"GET", "/api/openings/reclassify/progress", routes::reclassify_progress},
    {"POST", "/api/openings/reclassify/cancel", routes::reclassify_cancel},
};

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

}  // namespace server
