/*
 * Turns the store's sacrifice results into JSON values, copying fields without computing or
 * filtering. The list answer builds its rows through the row conversion, which writes an absent
 * optional as null so that a row has the same keys whatever is known.
 */
#include "server/sacrifice_json.h"

#include <nlohmann/json.hpp>

namespace server {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  // Both branches are made json because the conditional operator needs one common type; a zero
  // score is a present value and stays 0, not null.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const store::SacHitView& row) {
  nlohmann::json j = nlohmann::json::object();
  j["game_id"] = row.game_id;
  j["ply"] = row.ply;
  j["san"] = row.san;
  j["material_delta_cp"] = row.material_delta_cp;
  j["eval_before_cp"] = or_null(row.eval_before_cp);
  j["eval_after_cp"] = or_null(row.eval_after_cp);
  j["swing_cp"] = or_null(row.swing_cp);
  j["verdict"] = to_string(row.verdict);
  // A bare char would become a JSON number, 'N' giving 78, so it is first made a one-letter
  // string.
  j["piece"] = row.piece ? nlohmann::json(std::string(1, *row.piece)) : nlohmann::json(nullptr);
  j["square"] = or_null(row.square);
  j["white"] = row.white;
  j["black"] = row.black;
  j["white_elo"] = row.white_elo;
  j["black_elo"] = row.black_elo;
  j["min_elo"] = row.min_elo;
  j["eco"] = row.eco;
  j["opening"] = row.opening;
  j["tags"] = row.tags;
  return j;
}

nlohmann::json sacrifice_list_json(const store::SacList& list) {
  // Starting from array() makes an empty list answer [] where a default json value would answer
  // null.
  nlohmann::json hits = nlohmann::json::array();
  for (const store::SacHitView& row : list.hits) hits.push_back(to_json(row));
  // `total` is the list's own count, not the number of rows in `hits`.
  return {{"hits", std::move(hits)}, {"total", list.total}};
}

nlohmann::json offer_histogram_json(const std::vector<store::OfferCount>& combos) {
  nlohmann::json out = nlohmann::json::array();
  for (const store::OfferCount& c : combos) {
    out.push_back({{"count", c.count}, {"piece", c.piece}, {"square", c.square}});
  }
  return {{"combos", std::move(out)}};
}

nlohmann::json tag_counts_json(const std::vector<store::TagCount>& counts) {
  nlohmann::json out = nlohmann::json::array();
  for (const store::TagCount& c : counts) out.push_back({{"count", c.count}, {"tag", c.tag}});
  return {{"tags", std::move(out)}};
}

nlohmann::json tags_stored_json(const std::vector<std::string>& tags) { return {{"ok", true}, {"tags", tags}}; }

nlohmann::json verdict_stored_json() { return {{"ok", true}}; }

nlohmann::json scan_result_json(uint64_t found) { return {{"found", found}}; }

}  // namespace server
