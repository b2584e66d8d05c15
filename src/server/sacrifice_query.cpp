/*
 * Turns a request's query map into the store's scan configuration or list filter. Each reader goes
 * through one key lookup, so a missing key looks the same to the text, number and flag helpers.
 * The scan path puts its defaults in at once, while the list path gathers mostly optional raw
 * arguments and passes them to the store, where the only failure can arise.
 */
#include "server/sacrifice_query.h"

#include <optional>
#include <string_view>

#include "base/number.h"

namespace server {
namespace {

// The view points into the map's entry, so it must not outlive `query`. A key given without text
// yields an empty view, not nullopt.
std::optional<std::string_view> value(const QueryMap& query, std::string_view key) {
  const auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string> text(const QueryMap& query, std::string_view key) {
  const auto v = value(query, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The result type is the reader's own, which must be constructible from nullopt; a missing key and
// a refused value then both reach value_or as nothing.
template <class Read>
auto number(const QueryMap& query, std::string_view key, Read read) -> decltype(read(std::string_view())) {
  const auto v = value(query, key);
  if (!v) return std::nullopt;
  return read(*v);
}

bool is_exactly(const QueryMap& query, std::string_view key, std::string_view wanted) {
  const auto v = value(query, key);
  return v && *v == wanted;
}

}  // namespace

store::SacScanConfig sac_scan_config_from_query(const QueryMap& query) {
  store::SacScanConfig c;
  // Only the chosen alternative's keys are read. With mode=per_piece and rook_cp=200 the floors
  // become 80, 250, 200 and 300, and a min_loss_cp beside them is ignored.
  if (is_exactly(query, "mode", "per_piece")) {
    store::SacThresholds::PerPiece floors;
    floors.pawn = number(query, "pawn_cp", base::decimal<int32_t>).value_or(80);
    floors.minor = number(query, "minor_cp", base::decimal<int32_t>).value_or(250);
    floors.rook = number(query, "rook_cp", base::decimal<int32_t>).value_or(120);
    floors.queen = number(query, "queen_cp", base::decimal<int32_t>).value_or(300);
    c.thresholds.value = floors;
  } else {
    c.thresholds.value =
        store::SacThresholds::General{number(query, "min_loss_cp", base::decimal<int32_t>).value_or(300)};
  }
  c.sustain_plies = number(query, "sustain_plies", base::decimal<uint32_t>).value_or(4);
  c.already_down_cp = number(query, "already_down_cp", base::decimal<int32_t>).value_or(-150);
  c.append = is_exactly(query, "append", "1");
  // An empty `piece` leaves only_piece as constructed, so piece_letter is given at least one
  // character.
  if (const auto piece = value(query, "piece"); piece && !piece->empty()) c.only_piece = store::piece_letter(*piece);
  if (auto trade = text(query, "trade"); trade && !trade->empty()) c.trade = std::move(trade);
  c.trade_auto_floor = !is_exactly(query, "trade_auto_floor", "0");
  return c;
}

store::SacFilterArgs sac_filter_args_from_query(const QueryMap& query) {
  store::SacFilterArgs a;
  // Unlike the scan's `trade`, an empty text value is kept here as an empty string, distinct from
  // an absent key.
  a.verdict = text(query, "verdict");
  a.min_rating = number(query, "min_rating", base::decimal<uint16_t>);
  a.opening = text(query, "opening");
  a.piece = text(query, "piece");
  a.kind = text(query, "kind");
  a.square = text(query, "square");
  a.eval_before_min = number(query, "eval_before_min", base::decimal<int32_t>);
  a.eval_before_max = number(query, "eval_before_max", base::decimal<int32_t>);
  a.swing_min = number(query, "swing_min", base::decimal<int32_t>);
  a.swing_max = number(query, "swing_max", base::decimal<int32_t>);
  a.material_min = number(query, "material_min", base::decimal<int32_t>);
  a.material_max = number(query, "material_max", base::decimal<int32_t>);
  a.tag = text(query, "tag");
  a.tagged_only = is_exactly(query, "tagged_only", "1");
  a.trade = text(query, "trade");
  // value_or replaces only a missing or unreadable number: limit=0 stays 0 and does not become
  // 500.
  a.offset = number(query, "offset", base::decimal<uint64_t>).value_or(0);
  a.limit = number(query, "limit", base::decimal<uint64_t>).value_or(500);
  return a;
}

base::Result<store::SacFilter, std::string> sac_filter_from_query(const QueryMap& query) {
  return store::sac_filter_from(sac_filter_args_from_query(query));
}

}  // namespace server
