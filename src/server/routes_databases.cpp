// The database catalogue's routes: list, select, create, rename, delete a
// collection, empty and archive the main database, and export a database's
// games as PGN. Each is one manager call under `dbs`; a call that may
// change which games the active database holds then empties the
// start-position cache, after `dbs` is released. A failed call leaves the
// cache alone. The export reads on the blocking pool, with the manager's
// lock held only to take the database's handle.
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "server/app_state.h"
#include "server/db_export.h"
#include "server/fields.h"
#include "server/routes.h"
#include "store/pgn_export.h"

namespace server::routes {

namespace {

using nlohmann::json;

}  // namespace

RouteResult databases(const RouteCall& call) {
  auto dbs = call.state->dbs.lock();
  return json{{"active", dbs->active_name()},
              {"databases", non_book_names(*dbs, dbs->list())},
              {"main", dbs->main_name()}};
}

RouteResult databases_select(const RouteCall& call) {
  const std::string name = TRY(required_body_str(call.body, "name"));
  TRY_VOID(call.state->dbs.lock()->select(name));
  call.state->start_cache.clear();
  return json{{"active", name}};
}

RouteResult databases_create(const RouteCall& call) {
  const std::string name = TRY(required_body_str(call.body, "name"));
  std::string clean;
  {
    auto dbs = call.state->dbs.lock();
    clean = TRY(dbs->create(name));
    // A failed select leaves the new collection created, not active.
    TRY_VOID(dbs->select(clean));
  }
  call.state->start_cache.clear();
  return json{{"active", std::move(clean)}};
}

RouteResult databases_rename(const RouteCall& call) {
  const std::string name = TRY(required_body_str(call.body, "name"));
  const std::string to = TRY(required_body_str(call.body, "to"));
  // The games stay what they were: the cache stays.
  std::string clean = TRY(call.state->dbs.lock()->rename(name, to));
  return json{{"name", std::move(clean)}};
}

RouteResult databases_delete(const RouteCall& call) {
  const std::string name = TRY(required_body_str(call.body, "name"));
  std::string active = TRY(call.state->dbs.lock()->delete_db(name));
  call.state->start_cache.clear();
  return json{{"active", std::move(active)}};
}

RouteResult databases_delete_main(const RouteCall& call) {
  TRY_VOID(call.state->dbs.lock()->delete_main());
  call.state->start_cache.clear();
  return json{{"ok", true}};
}

RouteResult databases_archive_main(const RouteCall& call) {
  const std::filesystem::path archived = TRY(call.state->dbs.lock()->archive_main());
  call.state->start_cache.clear();
  return json{{"archived", base::utf8_lossy(archived.native())}, {"ok", true}};
}

runtime::Task<RouteResult> databases_export(const RouteCall& call) {
  auto source = export_source(*call.state, call.query);
  if (!source) co_return text_failure(std::move(source).error());
  auto work = [db = source->db]() -> base::Result<std::string, std::string> {
    std::string pgn;
    auto written = store::export_pgn(*db, [&pgn](std::string_view game) {
      pgn += game;
      return true;
    });
    if (!written) return base::fail(written.error().to_string());
    return pgn;
  };
  auto pgn = co_await runtime::run_blocking(std::move(work));
  if (!pgn) co_return text_failure(std::move(pgn).error());
  co_return json{{"file", std::move(source->file)}, {"pgn", *std::move(pgn)}};
}

}  // namespace server::routes
