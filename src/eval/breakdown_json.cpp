/*
 * Turns evaluations into JSON: a FEN is parsed, the position to score is chosen, and the resulting
 * terms are serialised by name. A single request returns a bad FEN as an error, whereas the batch
 * records it in that text's own item and carries on.
 */
#include "eval/breakdown_json.h"

#include <nlohmann/json.hpp>

#include "eval/evaluate.h"
#include "eval/search.h"
#include "rules/fen.h"

namespace eval {

nlohmann::json to_json(const TermScore& t) {
  return nlohmann::json{{"mid", t.mid}, {"end", t.end}, {"blended", t.blended}};
}

nlohmann::json to_json(const EvalBreakdown& e) {
  return nlohmann::json{
      {"material", to_json(e.material)},
      {"pst", to_json(e.pst)},
      {"mobility", to_json(e.mobility)},
      {"pawn_structure", to_json(e.pawn_structure)},
      {"king_safety", to_json(e.king_safety)},
      {"rooks", to_json(e.rooks)},
      {"bishops", to_json(e.bishops)},
      {"outposts", to_json(e.outposts)},
      {"threats", to_json(e.threats)},
      {"space", to_json(e.space)},
      {"endgame", to_json(e.endgame)},
      {"total", to_json(e.total)},
  };
}

base::Result<nlohmann::json, Error> eval_breakdown_json(std::string_view fen, uint32_t depth) {
  auto pos = rules::parse_fen(fen);
  if (!pos) return base::fail(Error{ErrorCode::InvalidFen, pos.error().text()});
  // Without a search the object has no line, leaf_fen, score or depth keys.
  if (depth == 0) return to_json(evaluate(*pos));
  Searched s = search(*pos, depth);
  nlohmann::json j = to_json(evaluate(s.leaf));
  j["line"] = s.line;
  j["leaf_fen"] = rules::write_fen(s.leaf);
  j["score"] = s.score;
  j["depth"] = depth;
  return j;
}

nlohmann::json eval_breakdown_batch_json(const std::vector<std::string>& fens) {
  // Created as an array up front, so an empty input yields [] and not null.
  nlohmann::json items = nlohmann::json::array();
  for (const std::string& fen : fens) {
    auto pos = rules::parse_fen(fen);
    if (!pos) {
      items.push_back(nlohmann::json{{"fen", fen}, {"error", pos.error().text()}});
      continue;
    }
    // The terms belong to the settled position, so quiet_fen can differ from the fen they are
    // listed under.
    rules::Chess quiet = settle(*pos);
    nlohmann::json item = to_json(evaluate(quiet));
    item["fen"] = fen;
    item["quiet_fen"] = rules::write_fen(quiet);
    items.push_back(std::move(item));
  }
  return nlohmann::json{{"items", std::move(items)}};
}

}  // namespace eval
