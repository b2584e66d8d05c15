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
    // The pawn-structure tutor.
    {"GET", "/api/tabiyas", routes::tabiyas_list},
    {"GET", "/api/tutor/structures", routes::tutor_structures},
    {"GET", "/api/tutor/structures/{id}", routes::tutor_structure},
    {"POST", "/api/tutor/save", routes::tutor_save},
    {"POST", "/api/tutor/delete", routes::tutor_delete},
    {"POST", "/api/tutor/validate", routes::tutor_validate},
    {"POST", "/api/tutor/classify", routes::tutor_classify},
    {"POST", "/api/tutor/tabiya_fen", routes::tabiya_fen},
    {"POST", "/api/tutor/tabiya_save", routes::tabiya_save},
    {"POST", "/api/tutor/tabiya_delete", routes::tabiya_delete},
    {"POST", "/api/tutor/structure_coverage", routes::structure_coverage},
    {"POST", "/api/tutor/tabiyas_for_structure", routes::tabiyas_for_structure},
};

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

}  // namespace server
