// PGN text of a game, as the export of a database writes it and as this
// module's reader reads it back: the same header, moves, NAGs, comments and
// variations.
//
// The header is the seven-tag roster (Event, Site, Date, Round, White,
// Black, Result; an empty value written as "?", the date as "????.??.??")
// followed by WhiteElo and BlackElo when known and ECO and Opening when
// set; a double quote or backslash in a value is escaped. The movetext
// follows after an empty line, wrapped before 80 columns at token borders:
// a White move after its number ("12."), a Black move after "12..." only at
// the start of the game, after a comment or after a variation; NAGs as
// "$n"; comments in braces (a brace inside one is dropped, as a comment
// cannot hold it); a move's variations in parentheses after it. It ends
// with the result ("*" for anything that is not 1-0, 0-1 or 1/2-1/2) and a
// line feed.
#pragma once

#include <string>

#include "core/game_meta.h"
#include "core/resolved_tree.h"

namespace pgn {

// The game's PGN text from its header and its tree as replayed from the
// start position (the FENs of the nodes are not read).
std::string write_game(const core::GameMeta& meta, const core::ResolvedTree& tree);

}  // namespace pgn
