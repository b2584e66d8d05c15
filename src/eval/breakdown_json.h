// The evaluation breakdown as JSON values for the page's evaluation
// inspector. Objects are sorted by key, as every JSON answer of the router.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "eval/error.h"
#include "eval/score.h"

namespace eval {

// {"blended", "end", "mid"}.
nlohmann::json to_json(const TermScore& t);
// The twelve terms by name.
nlohmann::json to_json(const EvalBreakdown& e);

// The breakdown of a FEN position. Depth 0: of the position itself. Depth
// above 0: of the searched line's leaf, with "line", "leaf_fen", "score" and
// "depth" added. A FEN the reader refuses gives its error text.
base::Result<nlohmann::json, Error> eval_breakdown_json(std::string_view fen, uint32_t depth);

// {"items": [...]}: per text in order, the breakdown of the position after
// its pending captures with "fen" and "quiet_fen", or {"fen", "error"} for a
// text that is not a readable FEN. Never fails.
nlohmann::json eval_breakdown_batch_json(const std::vector<std::string>& fens);

}  // namespace eval
