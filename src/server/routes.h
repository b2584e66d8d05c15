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

// Games of the active database: counts, the game list, one game, its
// header and its deletion (routes_games.cpp).
runtime::Task<RouteResult> stats(const RouteCall& call);
runtime::Task<RouteResult> games(const RouteCall& call);
runtime::Task<RouteResult> game(const RouteCall& call);
runtime::Task<RouteResult> game_meta(const RouteCall& call);
runtime::Task<RouteResult> game_delete(const RouteCall& call);

// The board: the opening catalogue, legal moves, playing a move and naming
// a position's opening; no database is read (routes_board.cpp).
runtime::Task<RouteResult> openings(const RouteCall& call);
runtime::Task<RouteResult> play(const RouteCall& call);
runtime::Task<RouteResult> legal(const RouteCall& call);
runtime::Task<RouteResult> opening(const RouteCall& call);

// Position search and the opening explorer with its start-position cache
// (routes_search.cpp).
runtime::Task<RouteResult> query(const RouteCall& call);
runtime::Task<RouteResult> explore(const RouteCall& call);

// The database catalogue (routes_databases.cpp).
runtime::Task<RouteResult> databases(const RouteCall& call);
runtime::Task<RouteResult> databases_select(const RouteCall& call);
runtime::Task<RouteResult> databases_create(const RouteCall& call);
runtime::Task<RouteResult> databases_rename(const RouteCall& call);
runtime::Task<RouteResult> databases_delete(const RouteCall& call);
runtime::Task<RouteResult> databases_delete_main(const RouteCall& call);
runtime::Task<RouteResult> databases_archive_main(const RouteCall& call);

// Books and their chapters (routes_books.cpp).
runtime::Task<RouteResult> books(const RouteCall& call);
runtime::Task<RouteResult> book_chapters(const RouteCall& call);
runtime::Task<RouteResult> book_chapter(const RouteCall& call);
runtime::Task<RouteResult> book_delete(const RouteCall& call);

}  // namespace server::routes
