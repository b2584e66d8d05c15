// The board's routes: the opening catalogue, the legal moves of a
// position, playing one move and naming the opening of a line of
// positions. They read no database.
#include <nlohmann/json.hpp>

#include "core/fen_services.h"
#include "openings/catalog.h"
#include "server/fields.h"
#include "server/routes.h"

namespace server::routes {

namespace {

using nlohmann::json;

}  // namespace

// Answers with the move in SAN and the position after it. The status is that of the new position,
// not of the one sent, and `result` is null when game_status gives none.
RouteResult play(const RouteCall& call) {
  const std::string fen = TRY(required_body_str(call.body, "fen"));
  const std::string uci = TRY(required_body_str(call.body, "uci"));
  auto played = core::apply_uci(fen, uci);
  if (!played) return text_failure("ongeldige zet");
  auto [san, after] = *std::move(played);
  // Must run before `after` is moved into the answer.
  auto [over, result] = core::game_status(after);
  return json{{"san", std::move(san)},
              {"fen", std::move(after)},
              {"over", over},
              {"result", result ? json(*result) : json(nullptr)}};
}

RouteResult legal(const RouteCall& call) {
  const std::string fen = TRY(required_body_str(call.body, "fen"));
  auto moves = core::legal_moves_from_fen(fen);
  if (!moves) return text_failure(std::move(moves).error());
  // Starts as an explicit array so that a position without legal moves answers [] rather than
  // null.
  json list = json::array();
  for (auto& m : *moves) {
    // Each move carries its own FEN, and its strings are moved out, so `moves` is spent after the
    // loop.
    list.push_back(json{{"uci", std::move(m.uci)}, {"san", std::move(m.san)}, {"fen", std::move(m.fen)}});
  }
  return json{{"moves", std::move(list)}};
}

// A missing body or `fens` key is no failure: classify_fens then gets an empty list. When it finds
// nothing, the answer is null.
RouteResult opening(const RouteCall& call) {
  const json& body = body_object(call.body);
  std::vector<std::string> fens;
  if (body.is_object()) {
    if (auto it = body.find("fens"); it != body.end()) fens = json_text_list(*it);
  }
  auto found = ::openings::classify_fens(fens);
  return found ? ::openings::to_json(*found) : json(nullptr);
}

// The only coroutine among the board routes; it ignores the request and awaits nothing.
runtime::Task<RouteResult> openings(const RouteCall&) {
  co_return json{{"openings", ::openings::to_json(::openings::list())}};
}

}  // namespace server::routes
