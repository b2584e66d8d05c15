// The puzzle answers the page receives: a puzzle's JSON form, and the three
// puzzle requests (a random puzzle under a filter, the filter's theme
// facets, the puzzles through a position) from their raw query texts to the
// JSON value to answer or the failure text to show. The puzzle routes only
// look the query keys up and call these on the puzzle database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/puzzle_meta.h"
#include "store/puzzle_types.h"

namespace store {
class Db;
}

namespace server {

// {fen, game_url, id, moves, nb_plays, opening_tags, popularity, rating,
// rating_deviation, themes}; the source id is not shown.
nlohmann::json puzzle_json(uint32_t id, const core::PuzzleMeta& p);
// The puzzle's JSON with the hit's `ply` added.
nlohmann::json puzzle_hit_json(const store::PuzzleHit& hit);
// {count, name}
nlohmann::json facet_json(const store::ThemeFacet& facet);

// The filter of the query values `themes` (comma-separated, each name
// trimmed, empty names dropped), `min_rating` (default 0) and `max_rating`
// (default 65535); a missing key is none, and a number that does not read
// takes its default. Never fails.
store::PuzzleFilter puzzle_filter_from_query(std::optional<std::string_view> themes,
                                             std::optional<std::string_view> min_rating,
                                             std::optional<std::string_view> max_rating);
// The query value `limit`: an unsigned number, 20 when missing or unreadable.
size_t puzzle_limit_from_query(std::optional<std::string_view> limit);

// GET random: the drawn puzzle's JSON, or "nog geen puzzels geïmporteerd"
// (unfiltered) / "geen puzzels gevonden voor dit filter" when nothing is
// drawn, or the store's error text.
base::Result<nlohmann::json, std::string> random_puzzle_answer(const store::Db& db, const store::PuzzleFilter& filter);
// GET facets: {themes: [facet], total}.
base::Result<nlohmann::json, std::string> puzzle_facets_answer(const store::Db& db, const store::PuzzleFilter& filter);
// GET find: {hits: [hit], total}; a missing `fen` is the empty text, which
// fails like any unreadable FEN with "query error: invalid FEN/EPD: …".
base::Result<nlohmann::json, std::string> find_puzzles_answer(const store::Db& db, std::string_view fen, size_t limit);

}  // namespace server
