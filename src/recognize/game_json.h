// The recognised game as the page receives it, and the body of the command
// that rebuilds the game from the user's corrected readings. The command
// layer hands the body the argument object's JSON text as the page sent it
// (not a parsed document: a key given twice must be refused, and a parsed
// document would already have dropped one of the two), and gets the answer
// back as JSON text, written field by field: building a document first
// would cost more than fitting the whole sheet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "recognize/error.h"
#include "recognize/records.h"
#include "recognize/scoresheet.h"

namespace recognize {

// The game as compact JSON text: {"all_legal", "pgn", "plies",
// "review_count"}, every object's keys in ascending order. A ply is
// {"move_number", "read", "san", "side", "status"}, its status {"kind", ...}
// with the fields of its kind. Readings stand as read (the PGN is the one
// that makes them safe for movetext).
std::string game_to_json(const scoresheet::Game& game);

// One ply as the page sends it back: {"move_number", "side", "read"} or the
// array [move_number, side, read]. `move_number` and `side` are required,
// `read` may be null or absent; other keys are ignored.
struct PlyRead {
  uint32_t move_number = 0;
  std::string side;
  std::optional<std::string> read;
  friend bool operator==(const PlyRead&, const PlyRead&) = default;
};

inline constexpr std::string_view kRevalidateCommand = "revalidate_scoresheet";

// Reads the command's argument object {"plies": [PlyRead...]}. Fails with
// BadArgument and a text naming the key and the command.
base::Result<std::vector<PlyRead>, Error> read_revalidate_args(std::string_view args_json);

// Cells for the plies: side White exactly for "white", Black for any other
// text; one candidate of confidence 1.0 when `read` is present (an empty
// text included), none when it is null.
std::vector<CellReading> cells_from_plies(std::span<const PlyRead> plies);

// The command revalidate_scoresheet: the game rebuilt from the plies with
// the default headers and the Dutch piece letters, as game_to_json's text.
// Fails only when the argument does not read.
base::Result<std::string, Error> revalidate_scoresheet(std::string_view args_json);

}  // namespace recognize
