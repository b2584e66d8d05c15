// The route handlers that the route table names, by area. Each takes the
// request as the router hands it over and answers with a JSON value or a
// failure text (router.h). A route that answers at once is a plain
// function; one that suspends (blocking-pool work, a download, a job) is a
// coroutine.
#pragma once

#include "server/router.h"

namespace server::routes {

// Job progress, cancel and the opening reclassification (job_routes.cpp).
runtime::Task<RouteResult> import_progress(const RouteCall& call);
runtime::Task<RouteResult> import_cancel(const RouteCall& call);
runtime::Task<RouteResult> reclassify_start(const RouteCall& call);
runtime::Task<RouteResult> reclassify_progress(const RouteCall& call);
runtime::Task<RouteResult> reclassify_cancel(const RouteCall& call);

// The sacrifice finder: scan job, list, histogram, tags and verdicts
// (routes_sacrifices.cpp).
runtime::Task<RouteResult> sacrifice_scan_start(const RouteCall& call);
runtime::Task<RouteResult> sacrifice_scan_progress(const RouteCall& call);
runtime::Task<RouteResult> sacrifice_scan_cancel(const RouteCall& call);
runtime::Task<RouteResult> sacrifice_list(const RouteCall& call);
runtime::Task<RouteResult> sacrifice_histogram(const RouteCall& call);
runtime::Task<RouteResult> sacrifice_tag_counts(const RouteCall& call);
runtime::Task<RouteResult> sacrifice_set_tags(const RouteCall& call);
runtime::Task<RouteResult> sacrifice_set_verdict(const RouteCall& call);

// Imports from a PGN address and from Chess.com (routes_web_import.cpp).
runtime::Task<RouteResult> import_url(const RouteCall& call);
runtime::Task<RouteResult> import_chesscom(const RouteCall& call);

// The download of ready-made databases (routes_sync.cpp).
runtime::Task<RouteResult> sync_manifest(const RouteCall& call);
runtime::Task<RouteResult> sync_download(const RouteCall& call);
runtime::Task<RouteResult> sync_download_progress(const RouteCall& call);
runtime::Task<RouteResult> sync_download_cancel(const RouteCall& call);

// The opening training tree (routes_training.cpp), the reference-collection
// page scan (routes_page_scan.cpp) and the ECO cross-table
// (routes_crosstab.cpp).
runtime::Task<RouteResult> training_tree(const RouteCall& call);
runtime::Task<RouteResult> lumbra_scan_page(const RouteCall& call);
runtime::Task<RouteResult> eco_crosstab(const RouteCall& call);

// Puzzles and the puzzle import's progress and cancel (routes_puzzles.cpp).
runtime::Task<RouteResult> puzzles_random(const RouteCall& call);
runtime::Task<RouteResult> puzzles_facets(const RouteCall& call);
runtime::Task<RouteResult> puzzles_find(const RouteCall& call);
runtime::Task<RouteResult> puzzle_import_progress(const RouteCall& call);
runtime::Task<RouteResult> puzzle_import_cancel(const RouteCall& call);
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

// The sacrifice evaluation's start, progress and cancel (routes_sac_eval.cpp).
runtime::Task<RouteResult> sac_eval_start(const RouteCall& call);
runtime::Task<RouteResult> sac_eval_progress(const RouteCall& call);
runtime::Task<RouteResult> sac_eval_cancel(const RouteCall& call);

// Games of the active database: counts, the game list, one game, its
// header and its deletion (routes_games.cpp).
RouteResult stats(const RouteCall& call);
RouteResult games(const RouteCall& call);
RouteResult game(const RouteCall& call);
RouteResult game_meta(const RouteCall& call);
RouteResult game_delete(const RouteCall& call);

// The board: the opening catalogue, legal moves, playing a move and naming
// a position's opening; no database is read (routes_board.cpp).
runtime::Task<RouteResult> openings(const RouteCall& call);
RouteResult play(const RouteCall& call);
RouteResult legal(const RouteCall& call);
RouteResult opening(const RouteCall& call);

// Position search and the opening explorer with its start-position cache
// (routes_search.cpp).
RouteResult query(const RouteCall& call);
RouteResult explore(const RouteCall& call);

// The database catalogue (routes_databases.cpp).
RouteResult databases(const RouteCall& call);
RouteResult databases_select(const RouteCall& call);
RouteResult databases_create(const RouteCall& call);
RouteResult databases_rename(const RouteCall& call);
RouteResult databases_delete(const RouteCall& call);
RouteResult databases_delete_main(const RouteCall& call);
RouteResult databases_archive_main(const RouteCall& call);
// GET /api/export?db=<name> (the active database without one):
// {"file": "<name>.pgn", "pgn": every game as PGN text}.
runtime::Task<RouteResult> databases_export(const RouteCall& call);

// Books and their chapters (routes_books.cpp).
RouteResult books(const RouteCall& call);
RouteResult book_chapters(const RouteCall& call);
RouteResult book_chapter(const RouteCall& call);
RouteResult book_delete(const RouteCall& call);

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
