/*
 * Turns stored games and explorer rows into JSON, and explorer filter fields into a store query.
 * For a game, the database supplies the header and moves, then the classified opening, then the
 * tree record; the GameParts overload of game_view_text writes the text from them, and
 * game_to_json parses that text back into a value. The explorer helpers stand apart:
 * explore_filter_query trims the fields and picks one selector, while build_explore_json formats
 * rows already fetched.
 */
#include "server/json_views.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/records.h"
#include "store/keys.h"

namespace server {
namespace {

using nlohmann::json;

// A filter field trimmed of Unicode white space. Request texts come from
// parsed JSON and are valid UTF-8; anything else is decoded lossily first
// rather than trusted.
std::string trimmed(std::string_view text) {
  if (base::is_valid_utf8(text)) return std::string(base::trim(text));
  std::string valid = base::utf8_lossy(text);
  // The trimmed text is copied out because it may point into `valid`, which ends with this call.
  return std::string(base::trim(valid));
}

double percent(uint64_t part, uint64_t whole) {
  // A move without games would divide zero by zero; 0.0 keeps NaN out of the JSON.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

store::Result<std::optional<std::string>> game_view_text(const store::Db& db, uint32_t id, const ViewBounds& bounds) {
  auto game = TRY(db.game(id));
  if (!game) return std::nullopt;
  const auto& [meta, moves] = *game;
  auto classified = TRY(db.classified_opening(id));
  // A classification replaces both header texts together. These views borrow from `classified` or
  // `meta`, so both must live until the view is written.
  const std::string_view eco = classified ? std::string_view(classified->eco) : std::string_view(meta.eco);
  const std::string_view opening = classified ? std::string_view(classified->name) : std::string_view(meta.opening);

  // The view is written while its tree's record is read, so that neither
  // the tree nor its record is copied out of the store.
  core::EncodingResult<std::string> view;
  const bool annotated = TRY(db.read_game_tree(id, [&](std::span<const uint8_t> record) {
    view = game_view_text(GameParts{meta, eco, opening, moves, [record](core::TreeVisitor& visitor) {
                                      return core::walk_encoded_game_tree(record, visitor);
                                    }},
                          bounds);
  }));
  // Without a tree record the callback has written no view, so it is written here with an empty
  // walker.
  if (!annotated) view = game_view_text(GameParts{meta, eco, opening, moves, {}}, bounds);
  if (!view) return base::fail(store::Error(view.error()));
  return std::optional<std::string>(std::move(*view));
}

store::Result<std::optional<json>> game_to_json(const store::Db& db, uint32_t id) {
  auto text = TRY(game_view_text(db, id));
  if (!text) return std::nullopt;
  return std::optional<json>(json::parse(*text));
}

json build_explore_json(std::vector<store::MoveStat> rows) {
  uint64_t total = 0;
  // The total must be complete before the first share is worked out: counts 30 and 10 give 40,
  // then shares 75.0 and 25.0.
  for (const auto& row : rows) total += row.count;
  json moves = json::array();
  for (auto& row : rows) {
    moves.push_back(json{
        {"san", std::move(row.san)},
        {"uci", std::move(row.uci)},
        {"fen", std::move(row.fen)},
        {"count", row.count},
        {"share", percent(row.count, total)},
        {"white", percent(row.white, row.count)},
        {"draw", percent(row.draw, row.count)},
        {"black", percent(row.black, row.count)},
        {"rating", row.avg_rating},
        {"white_rating", row.avg_white_rating},
        {"black_rating", row.avg_black_rating},
    });
  }
  return json{{"total", total}, {"moves", std::move(moves)}};
}

std::optional<store::GamesQuery> explore_filter_query(std::string_view player, std::string_view white,
                                                      std::string_view black, std::string_view eco,
                                                      std::string_view opening, uint16_t min_elo) {
  using Q = store::GamesQuery;
  auto given = [](std::string text) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;
    return text;
  };
  if (auto p = given(trimmed(player))) return Q{Q::Player{std::move(*p)}};
  auto w = given(trimmed(white));
  auto b = given(trimmed(black));
  // One colour is enough; the other stays none. A field of white space alone counts as absent and
  // falls through to the next.
  if (w || b) return Q{Q::WhiteBlack{std::move(w), std::move(b)}};
  if (auto o = given(trimmed(opening))) return Q{Q::Opening{std::move(*o)}};
  if (auto e = given(trimmed(eco))) return Q{Q::Eco{base::to_upper(*e)}};
  if (min_elo > 0) return Q{Q::TopRated{min_elo}};
  return std::nullopt;
}

bool is_start_fen(std::string_view fen) { return store::is_start_fen(fen); }

}  // namespace server
