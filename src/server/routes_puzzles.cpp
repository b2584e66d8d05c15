// The puzzle routes: a random puzzle under a filter of themes and ratings,
// that filter's theme facets, the puzzles through a position, and the
// puzzle import's progress and cancel; a position that cannot be read is
// refused with a sentence the user can act on. The requests work on the puzzle
// database beside the main database, never on the active collection; the
// manager's lock is held only to take its handle, and the reads then run in
// read transactions of their own beside a running import, which they see
// batch by batch.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "rules/fen.h"
#include "server/app_state.h"
#include "server/puzzle_json.h"
#include "server/routes.h"
#include "store/db.h"

namespace server::routes {

using nlohmann::json;

namespace {

std::optional<std::string_view> query_text(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

store::PuzzleFilter filter_of(const QueryMap& query) {
  return puzzle_filter_from_query(query_text(query, "themes"), query_text(query, "min_rating"),
                                  query_text(query, "max_rating"));
}

// What the user is told when the position to search with cannot be read:
// the search dialog's board may be empty, or its FEN field hold a typo. The
// FEN reader's own text is a developer's ("invalid FEN/EPD: ...").
std::optional<std::string> unreadable_position(std::string_view fen) {
  if (base::trim(fen).empty()) return "Geen stelling om op te zoeken: zet een stelling op het bord of vul een FEN in.";
  const auto pos = rules::parse_fen(fen);
  if (pos) return std::nullopt;
  if (pos.error().kind == rules::FenError::Kind::Position)
    return "Geen geldige stelling: wit en zwart hebben elk een koning nodig.";
  return "Deze FEN is onleesbaar; controleer de tekst in het FEN-veld.";
}

}  // namespace

runtime::Task<RouteResult> puzzles_random(const RouteCall& call) {
  const auto db = call.state->puzzles_db();
  co_return random_puzzle_answer(*db, filter_of(call.query));
}

runtime::Task<RouteResult> puzzles_facets(const RouteCall& call) {
  const auto db = call.state->puzzles_db();
  co_return puzzle_facets_answer(*db, filter_of(call.query));
}

runtime::Task<RouteResult> puzzles_find(const RouteCall& call) {
  const auto db = call.state->puzzles_db();
  const std::string_view fen = query_text(call.query, "fen").value_or("");
  if (auto why = unreadable_position(fen)) co_return base::fail(std::move(*why));
  co_return find_puzzles_answer(*db, fen, puzzle_limit_from_query(query_text(call.query, "limit")));
}

runtime::Task<RouteResult> puzzle_import_progress(const RouteCall& call) {
  co_return progress_json(call.state->puzzle_import);
}

// Only asks the job to stop: the record stays running until the job has
// stored its outcome, so a start meanwhile is refused and a second import
// never runs beside the first.
runtime::Task<RouteResult> puzzle_import_cancel(const RouteCall& call) {
  call.state->puzzle_import.cancel.store(true);
  co_return json{{"cancelling", true}};
}

}  // namespace server::routes
