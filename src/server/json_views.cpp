#include "server/json_views.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/fen_services.h"
#include "core/resolved_tree.h"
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
  return std::string(base::trim(valid));
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

json meta_to_json(const core::GameMeta& meta, std::string_view eco, std::string_view opening) {
  return json{
      {"white", meta.white},   {"black", meta.black},   {"event", meta.event},    {"site", meta.site},
      {"date", meta.date},     {"round", meta.round},   {"result", meta.result},  {"eco", eco},
      {"opening", opening},    {"welo", meta.white_elo}, {"belo", meta.black_elo},
  };
}

json plies_to_json(std::span<const uint8_t> move_bytes) {
  json plies = json::array();
  for (auto& [san, fen] : core::game_line(move_bytes)) {
    plies.push_back(json{{"san", std::move(san)}, {"fen", std::move(fen)}});
  }
  return plies;
}

store::Result<std::optional<json>> game_to_json(const store::Db& db, uint32_t id) {
  auto game = TRY(db.game(id));
  if (!game) return std::nullopt;
  auto& [meta, moves] = *game;
  auto tree = TRY(db.game_tree(id));
  auto classified = TRY(db.classified_opening(id));

  json view;
  view["meta"] = classified ? meta_to_json(meta, classified->eco, classified->name)
                            : meta_to_json(meta, meta.eco, meta.opening);
  view["plies"] = plies_to_json(moves);
  view["tree"] = tree ? core::to_json(core::resolve_tree(*tree)) : json(nullptr);
  return view;
}

json build_explore_json(std::vector<store::MoveStat> rows) {
  uint64_t total = 0;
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
  if (w || b) return Q{Q::WhiteBlack{std::move(w), std::move(b)}};
  if (auto o = given(trimmed(opening))) return Q{Q::Opening{std::move(*o)}};
  if (auto e = given(trimmed(eco))) return Q{Q::Eco{base::to_upper(*e)}};
  if (min_elo > 0) return Q{Q::TopRated{min_elo}};
  return std::nullopt;
}

bool is_start_fen(std::string_view fen) { return store::is_start_fen(fen); }

}  // namespace server
