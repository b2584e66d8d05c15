// The database a PGN download names.
#include "server/db_export.h"

#include "server/app_state.h"

namespace server {

Result<DbExport> export_source(AppState& state, const QueryMap& query) {
  // Held across both manager calls, so the active database cannot be renamed or switched between
  // reading its name and looking it up.
  auto dbs = state.dbs.lock();
  const auto asked = query.find("db");
  std::string name = asked != query.end() && !asked->second.empty() ? asked->second : dbs->active_name();
  std::shared_ptr<store::Db> db = TRY(dbs->get(name));
  return DbExport{std::move(name) + ".pgn", std::move(db)};
}

}  // namespace server
