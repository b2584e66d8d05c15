/*
 * Builds the JSON of a search answer by nesting: the result converts each of its hits, and a hit
 * converts its game header.
 */
#include "core/search_result.h"

#include <nlohmann/json.hpp>

namespace core {

nlohmann::json to_json(const GameMeta& m) {
  nlohmann::json j = nlohmann::json::object();
  j["white"] = m.white;
  j["black"] = m.black;
  j["event"] = m.event;
  j["site"] = m.site;
  j["date"] = m.date;
  j["round"] = m.round;
  j["result"] = m.result;
  j["eco"] = m.eco;
  j["opening"] = m.opening;
  j["white_elo"] = m.white_elo;
  j["black_elo"] = m.black_elo;
  return j;
}

nlohmann::json to_json(const Hit& h) {
  nlohmann::json j = nlohmann::json::object();
  j["game_id"] = h.game_id;
  j["ply"] = h.ply;
  j["meta"] = to_json(h.meta);
  return j;
}

nlohmann::json to_json(const QueryResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["total"] = r.total;
  // Made an array up front because a default json value is null: a page without hits then gives []
  // and not null.
  nlohmann::json hits = nlohmann::json::array();
  for (const Hit& h : r.hits) hits.push_back(to_json(h));
  j["hits"] = std::move(hits);
  return j;
}

}  // namespace core
