// Public header of store.
// The export of a whole game database as PGN: every game in ascending id
// order, each with its header, moves and, for an annotated game, every
// comment, NAG and variation it stores (pgn/writer.h), games separated by
// an empty line. What the program's reader imports again.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "store/db.h"

namespace store {

// A game's text goes out in pieces of about this size as it is written.
inline constexpr std::size_t kExportPiece = std::size_t{64} << 10;

// Hands the PGN text to `out`, in order, in one read transaction: every
// game's header and tree as one snapshot holds them (a game replaced or
// deleted during the export goes out as it stood when the export began),
// each game's text as it is written, in pieces of about kExportPiece
// bytes, so that neither a game's tree nor its text is ever held whole,
// however large the stored tree. `out` answering false ends the export
// there, which is no error (a download whose reader has gone); a store
// error ends it too and is returned. Either way the text handed out before
// stays handed out.
Result<void> export_pgn(const Db& db, const std::function<bool(std::string_view text)>& out);

}  // namespace store
