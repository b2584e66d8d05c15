// The `eval` module, on `rules`, is the static evaluator that explains
// positions term by term, with its small search and the breakdown the page
// shows. It knows no game database, no engine program and no network; this
// header is its front.
//
// The static evaluator: scores a position term by term, in centipawns from
// White's point of view whatever the side to move.
#pragma once

#include "eval/board_view.h"
#include "eval/score.h"

namespace rules {
class Chess;
}

namespace eval {

// The breakdown of a position; a pure function that never fails. The score
// the search and the page use is `total.blended`.
EvalBreakdown evaluate(const rules::Chess& pos);
EvalBreakdown evaluate(const BoardView& v);

}  // namespace eval
