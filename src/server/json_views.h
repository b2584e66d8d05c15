// The JSON the page reads for a stored game and for an explorer answer, and
// the explorer's filter fields turned into a game selector. Every object is
// built as a sorted map, so its keys come out in ascending byte order.
// Nothing here holds state or takes a lock; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/game_meta.h"
#include "rules/fen.h"
#include "server/game_view.h"
#include "store/db.h"
#include "store/explorer.h"
#include "store/games_query.h"

namespace server {

// The standard start position.
inline constexpr std::string_view START_FEN = rules::kStartFen;

// The view of a stored game as JSON text (game_view.h: {"cut", "meta",
// "plies", "tree"}, bounded, and saying so when it is cut), none for an
// unknown id. `meta` holds the header's texts and ratings ("welo",
// "belo"), with the game's classified ECO code and opening name in place of
// the header's when it has been classified; `plies` is [{"fen", "san"}]
// for each playable ply of the main line; `tree` is the resolved tree, or
// null without one. The stored tree is walked from its record, never built.
// Any failure of the database is passed on; a view is never partial.
store::Result<std::optional<std::string>> game_view_text(const store::Db& db, uint32_t id,
                                                         const ViewBounds& bounds = {});
// The same view as a value, for callers that look inside it.
store::Result<std::optional<nlohmann::json>> game_to_json(const store::Db& db, uint32_t id);

// {"moves", "total"} for the rows of one explorer call, in their order;
// `total` sums the counts. Each move carries its texts, `count`, `share` of
// the total and the `white`, `draw`, `black` results as percentages of its
// count (0.0 for a zero divisor, never rounded), and its three average
// ratings as `rating`, `white_rating`, `black_rating`.
nlohmann::json build_explore_json(std::vector<store::MoveStat> rows);

// The game selector the explorer's filter fields ask for, the first present
// field winning (a field is present when its trimmed text is not empty):
// player prefix, then white and/or black, then opening text, then ECO
// prefix (upper-cased), then `min_elo` above 0 as the top-rated games.
// None: no filter.
std::optional<store::GamesQuery> explore_filter_query(std::string_view player, std::string_view white,
                                                      std::string_view black, std::string_view eco,
                                                      std::string_view opening, uint16_t min_elo);

// True when the FEN's board field is the start board and White is to move;
// castling, en-passant and the counters are not looked at.
bool is_start_fen(std::string_view fen);

}  // namespace server
