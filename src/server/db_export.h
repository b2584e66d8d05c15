// The PGN download of a database (GET /api/export): which database a
// request names and the file name it is saved under. The route answers the
// PGN text whole, inside its JSON; a transport that sends the download as
// a file takes the database from here and writes it with store::export_pgn
// game by game as it goes, so that it never holds the whole text.
//
// Thread contract: export_source takes the manager's lock `dbs` for the
// one lookup and releases it before it returns; the handle it gives is the
// caller's to read from any thread, for as long as it likes.
#pragma once

#include <memory>
#include <string>

#include "server/router.h"

namespace store {
class Db;
}

namespace server {

struct DbExport {
  std::string file;  // "<name>.pgn"
  std::shared_ptr<store::Db> db;
};

// The database the query's `db` names, the active database when it is
// absent or empty. Fails with the manager's text ("database bestaat niet",
// "ongeldige databasenaam").
Result<DbExport> export_source(AppState& state, const QueryMap& query);

}  // namespace server
