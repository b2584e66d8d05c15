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
    // Sacrifice finder: scan job, list, histogram, tags and verdicts.
    {"POST", "/api/sacrifices/scan", routes::sacrifice_scan_start},
    {"GET", "/api/sacrifices/scan/progress", routes::sacrifice_scan_progress},
    {"POST", "/api/sacrifices/scan/cancel", routes::sacrifice_scan_cancel},
    {"GET", "/api/sacrifices", routes::sacrifice_list},
    {"GET", "/api/sacrifices/histogram", routes::sacrifice_histogram},
    {"GET", "/api/sacrifices/tags", routes::sacrifice_tag_counts},
    {"POST", "/api/sacrifices/tags", routes::sacrifice_set_tags},
    {"POST", "/api/sacrifices/verdict", routes::sacrifice_set_verdict},
    // Imports from the web, in the import slot.
    {"POST", "/api/import/url", routes::import_url},
    {"POST", "/api/training/chesscom", routes::import_chesscom},
    // The download of ready-made databases.
    {"GET", "/api/sync/manifest", routes::sync_manifest},
    {"POST", "/api/sync/download", routes::sync_download},
    {"GET", "/api/sync/download/progress", routes::sync_download_progress},
    {"POST", "/api/sync/download/cancel", routes::sync_download_cancel},
    // Training tree, collection page scan, ECO cross-table.
    {"POST", "/api/training/tree", routes::training_tree},
    {"GET", "/api/lumbra/scan", routes::lumbra_scan_page},
    {"POST", "/api/tutor/eco_crosstab", routes::eco_crosstab},
    // Puzzles: draw, facets, search by position; the puzzle import's progress and cancel.
    {"GET", "/api/puzzles/random", routes::puzzles_random},
    {"GET", "/api/puzzles/facets", routes::puzzles_facets},
    {"GET", "/api/puzzles/find", routes::puzzles_find},
    {"GET", "/api/import-puzzles/progress", routes::puzzle_import_progress},
    {"POST", "/api/import-puzzles/cancel", routes::puzzle_import_cancel},
    // The engine judgement of sacrifice candidates.
    {"POST", "/api/sacrifices/eval", routes::sac_eval_start},
    {"GET", "/api/sacrifices/eval/progress", routes::sac_eval_progress},
    {"POST", "/api/sacrifices/eval/cancel", routes::sac_eval_cancel},
    // Games, positions and the explorer.
    {"GET", "/api/stats", routes::stats},
    {"GET", "/api/games", routes::games},
    {"GET", "/api/game/{id:u32}", routes::game},
    {"GET", "/api/openings", routes::openings},
    {"POST", "/api/play", routes::play},
    {"POST", "/api/legal", routes::legal},
    {"POST", "/api/query", routes::query},
    {"POST", "/api/explore", routes::explore},
    {"POST", "/api/opening", routes::opening},
    {"POST", "/api/game/{id:u32}/meta", routes::game_meta},
    {"POST", "/api/game/{id:u32}/delete", routes::game_delete},
    // Databases and books.
    {"GET", "/api/databases", routes::databases},
    {"POST", "/api/databases/select", routes::databases_select},
    {"POST", "/api/databases/create", routes::databases_create},
    {"POST", "/api/databases/rename", routes::databases_rename},
    {"POST", "/api/databases/delete", routes::databases_delete},
    {"POST", "/api/databases/delete-main", routes::databases_delete_main},
    {"POST", "/api/databases/archive-main", routes::databases_archive_main},
    {"GET", "/api/export", routes::databases_export},
    {"GET", "/api/books", routes::books},
    {"GET", "/api/books/{name}/chapters", routes::book_chapters},
    {"GET", "/api/books/{name}/chapter/{n:u32}", routes::book_chapter},
    {"POST", "/api/books/{name}/delete", routes::book_delete},
    // Engines: the list, adding, choosing, options, a move at a level.
    {"GET", "/api/engines", routes::engines_list},
    {"POST", "/api/engines/add", routes::engines_add},
    {"POST", "/api/engines/select", routes::engines_select},
    {"POST", "/api/engines/setopt", routes::engines_setopt},
    {"POST", "/api/engine_move", routes::engine_move},
    // The built-in evaluator's breakdown.
    {"POST", "/api/eval/breakdown", routes::eval_breakdown},
    {"POST", "/api/eval/breakdown/batch", routes::eval_breakdown_batch},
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
