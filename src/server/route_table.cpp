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
    {"GET", "/api/books", routes::books},
    {"GET", "/api/books/{name}/chapters", routes::book_chapters},
    {"GET", "/api/books/{name}/chapter/{n:u32}", routes::book_chapter},
    {"POST", "/api/books/{name}/delete", routes::book_delete},
};

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

}  // namespace server
