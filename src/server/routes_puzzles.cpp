// The puzzle routes: a random puzzle under a filter of themes and ratings,
// that filter's theme facets, the puzzles through a position, and the
// puzzle import's progress and cancel. The requests work on the puzzle
// database beside the main database, never on the active collection; the
// manager's lock is held only to take its handle, and the reads then run in
// read transactions of their own beside a running import, which they see
// batch by batch.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/routes.h"
#include "store/db.h"
#include "store/puzzle_json.h"

namespace server::routes {

using nlohmann::json;

namespace {

std::optional<std::string_view> query_text(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

store::PuzzleFilter filter_of(const QueryMap& query) {
  return store::puzzle_filter_from_query(query_text(query, "themes"), query_text(query, "min_rating"),
                                         query_text(query, "max_rating"));
}

}  // namespace

runtime::Task<RouteResult> puzzles_random(const RouteCall& call) {
  const auto db = call.state->puzzles_db();
  co_return store::random_puzzle_answer(*db, filter_of(call.query));
}

runtime::Task<RouteResult> puzzles_facets(const RouteCall& call) {
  const auto db = call.state->puzzles_db();
  co_return store::puzzle_facets_answer(*db, filter_of(call.query));
}

runtime::Task<RouteResult> puzzles_find(const RouteCall& call) {
  const auto db = call.state->puzzles_db();
  const std::string_view fen = query_text(call.query, "fen").value_or("");
  co_return store::find_puzzles_answer(*db, fen, store::puzzle_limit_from_query(query_text(call.query, "limit")));
}

runtime::Task<RouteResult> puzzle_import_progress(const RouteCall& call) {
  co_return puzzle_progress_json(call.state->puzzle_import);
}

// Only asks the job to stop: the record stays running until the job has
// stored its outcome, so a start meanwhile is refused and a second import
// never runs beside the first.
runtime::Task<RouteResult> puzzle_import_cancel(const RouteCall& call) {
  call.state->puzzle_import.cancel.store(true);
  co_return json{{"cancelling", true}};
}

}  // namespace server::routes
