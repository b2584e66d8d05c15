// Public header of store.
// The export of a whole game database as PGN: every game in ascending id
// order, each with its header, moves and, for an annotated game, its
// comments, NAGs and variations (pgn/writer.h), games separated by an
// empty line. What the program's reader imports again.
#pragma once

#include <functional>
#include <string_view>

#include "store/db.h"

namespace store {

// Hands the PGN text of each game, one game at a time, to `out`, in one
// read transaction. `out` answering false ends the export there, which is
// no error (a download whose reader has gone); a store error ends it too
// and is returned. Either way the games handed out before stay handed out.
Result<void> export_pgn(const Db& db, const std::function<bool(std::string_view game)>& out);

}  // namespace store
