// What the walks over the games and their indexes share: the text folding
// of names, the key range of a name prefix, the ECO code of an opening
// text and the read of one stored game.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/error.h"
#include "store/games_query.h"
#include "store/internal/engine_error.h"
#include "store/records.h"
#include "zelk/table.h"
#include "zelk/types.h"

namespace store {

// Full Unicode lower-casing; bytes that are not UTF-8 (a query parameter
// can carry any) are first decoded lossily rather than rejected.
std::string lower_text(std::string_view text);

// The first key past every key that starts with `prefix`: the prefix
// followed by U+FFFF. Names whose next character lies above U+FFFF fall
// outside, which is the documented reach of a name prefix.
std::string name_range_end(std::string_view prefix);

// The ECO code an opening text starts with: its first word upper-cased
// when that word is a letter and a digit followed by anything (b90, c4),
// else none. `lowered` is the trimmed, lower-cased text.
std::optional<std::string> eco_token(std::string_view lowered);

// The stored game of an id in an open `games` table, none when the table
// has no row for it; a record that does not decode is an Encoding error.
using GamesTable = zelk::ReadOnlyTable<uint32_t, zelk::Bytes>;
Result<std::optional<GameRecord>> read_game(const GamesTable& games, uint32_t id);

}  // namespace store
