/*
 * Translates between the page's puzzle requests and the store: query texts become a filter and a
 * limit, and what the database returns becomes JSON. Query parsing never fails, since unreadable
 * numbers fall back to defaults, so the errors that reach the caller come from the store or from a
 * draw that finds no puzzle. The answer functions keep no state and build on the same few
 * converters, so a puzzle has the same fields whether drawn at random or found by position.
 */
#include "server/puzzle_json.h"

#include <nlohmann/json.hpp>

#include "base/number.h"
#include "base/unicode.h"
#include "store/db.h"

namespace server {
namespace {

// The result is a view into `piece`, so it must be copied before the query text goes away.
std::string_view trim_piece(std::string_view piece) {
  if (base::is_valid_utf8(piece)) return base::trim(piece);
  // Query texts are decoded UTF-8; should one not be, trim ASCII blanks.
  const size_t first = piece.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  // For " fork " the first kept index is 1 and the last 4, giving length 4 - 1 + 1 = 4.
  return piece.substr(first, piece.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

nlohmann::json puzzle_json(uint32_t id, const core::PuzzleMeta& p) {
  // nlohmann::json keeps object keys sorted, which is the order the page
  // is answered in.
  return nlohmann::json{
      {"fen", p.fen},
      {"game_url", p.game_url},
      {"id", id},
      {"moves", p.moves},
      {"nb_plays", p.nb_plays},
      {"opening_tags", p.opening_tags},
      {"popularity", p.popularity},
      {"rating", p.rating},
      {"rating_deviation", p.rating_deviation},
      {"themes", p.themes},
  };
}

nlohmann::json puzzle_hit_json(const store::PuzzleHit& hit) {
  nlohmann::json j = puzzle_json(hit.puzzle_id, hit.meta);
  j["ply"] = hit.ply;
  return j;
}

nlohmann::json facet_json(const store::ThemeFacet& facet) {
  return nlohmann::json{{"count", facet.count}, {"name", facet.name}};
}

store::PuzzleFilter puzzle_filter_from_query(std::optional<std::string_view> themes,
                                             std::optional<std::string_view> min_rating,
                                             std::optional<std::string_view> max_rating) {
  store::PuzzleFilter f;
  if (themes) {
    // "fork,,pin" gives "fork", then an empty piece that is skipped, then "pin", where no comma is
    // left and the loop ends. Repeated themes are kept.
    std::string_view rest = *themes;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view piece = trim_piece(rest.substr(0, comma));
      if (!piece.empty()) f.themes.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // An unreadable bound opens that side of the range instead of refusing the request; an absent
  // one keeps the filter's own default.
  if (min_rating) f.min_rating = base::decimal<uint16_t>(*min_rating).value_or(0);
  if (max_rating) f.max_rating = base::decimal<uint16_t>(*max_rating).value_or(65535);
  return f;
}

size_t puzzle_limit_from_query(std::optional<std::string_view> limit) {
  if (!limit) return 20;
  // A number that parses is passed on without a ceiling.
  return base::decimal<uint64_t>(*limit).value_or(20);
}

base::Result<nlohmann::json, std::string> random_puzzle_answer(const store::Db& db, const store::PuzzleFilter& filter) {
  auto drawn = db.random_puzzle_filtered(filter);
  if (!drawn) return base::fail(drawn.error().to_string());
  // The outer result tells a database failure, the inner optional an empty draw. Without a filter,
  // an empty draw means there are no puzzles at all, hence the two texts.
  if (!*drawn) {
    return base::fail(std::string(filter.unfiltered() ? "nog geen puzzels geïmporteerd"
                                                      : "geen puzzels gevonden voor dit filter"));
  }
  return puzzle_json((*drawn)->first, (*drawn)->second);
}

base::Result<nlohmann::json, std::string> puzzle_facets_answer(const store::Db& db, const store::PuzzleFilter& filter) {
  auto facets = db.puzzle_facets(filter);
  if (!facets) return base::fail(facets.error().to_string());
  // Made an array up front, because a default json value is null and no themes must still answer
  // [].
  nlohmann::json themes = nlohmann::json::array();
  for (const store::ThemeFacet& f : facets->second) themes.push_back(facet_json(f));
  return nlohmann::json{{"themes", std::move(themes)}, {"total", facets->first}};
}

base::Result<nlohmann::json, std::string> find_puzzles_answer(const store::Db& db, std::string_view fen, size_t limit) {
  auto found = db.find_puzzles(fen, limit);
  if (!found) return base::fail(found.error().to_string());
  nlohmann::json hits = nlohmann::json::array();
  for (const store::PuzzleHit& h : found->second) hits.push_back(puzzle_hit_json(h));
  // The total is the store's own count, not the length of `hits`.
  return nlohmann::json{{"hits", std::move(hits)}, {"total", found->first}};
}

}  // namespace server
