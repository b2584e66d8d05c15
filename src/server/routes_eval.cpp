// The built-in evaluator's routes: the term-by-term breakdown of one
// position (with an optional shallow search) and of a batch of positions
// settled by quiescence. No lock of the shared state, no database.
#include <nlohmann/json.hpp>

#include "eval/breakdown_json.h"
#include "server/fields.h"
#include "server/routes.h"

namespace server::routes {

runtime::Task<RouteResult> eval_breakdown(const RouteCall& call) {
  auto fen = required_body_str(call.body, "fen");
  if (!fen) co_return base::fail(std::move(fen).error());
  // The low 32 bits of a non-negative integer; anything else is depth 0.
  const uint32_t depth = static_cast<uint32_t>(body_field_u64(call.body, "depth").value_or(0));
  auto answer = eval::eval_breakdown_json(*fen, depth);
  if (!answer) co_return text_failure(answer.error().text());
  co_return *std::move(answer);
}

runtime::Task<RouteResult> eval_breakdown_batch(const RouteCall& call) {
  const nlohmann::json& body = body_object(call.body);
  std::vector<std::string> fens;
  if (body.is_object()) {
    auto it = body.find("fens");
    if (it != body.end()) fens = json_text_list(*it);
  }
  co_return eval::eval_breakdown_batch_json(fens);
}

}  // namespace server::routes
