// Position search and the opening explorer. Both take the explorer's
// filter fields, which become one game selector and then the set of its
// game ids.
//
// The explorer's answer for the start position over the whole active
// database is the slowest answer of all (it walks every game) and the one
// asked most, so it is cached in `start_cache`. The cache is looked up
// before the active database is taken: a change of the database between
// the two (a select, a deletion, an import batch) empties the cache and
// makes the lookup's generation stale, and the answer computed here is
// then not stored (app_state.h).
#include <nlohmann/json.hpp>

#include "core/query.h"
#include "core/search_result.h"
#include "server/app_state.h"
#include "server/fields.h"
#include "server/json_text.h"
#include "server/json_views.h"
#include "server/routes.h"
#include "store/explorer.h"
#include "store/game_list.h"
#include "store/position_search.h"

namespace server::routes {

namespace {

using nlohmann::json;

constexpr size_t kQueryDefaultLimit = 50;
constexpr size_t kQueryMaxLimit = 500;

// The filter fields of a search or explorer body as one selector.
std::optional<store::GamesQuery> body_filter(const std::optional<json>& body) {
  auto text = [&](std::string_view field) { return optional_body_str(body, field).value_or(std::string()); };
  const auto min_elo = static_cast<uint16_t>(body_field_u64(body, "min_elo").value_or(0));
  return explore_filter_query(text("player"), text("white"), text("black"), text("eco"), text("opening"), min_elo);
}

}  // namespace

RouteResult query(const RouteCall& call) {
  const json& body = body_object(call.body);
  auto field = body.is_object() ? body.find("query") : body.end();
  if (!body.is_object() || field == body.end()) return text_failure("missing field `query`");
  auto query = core::read_query(*field);
  if (!query) return text_failure(std::move(query).error());

  const size_t offset = body_field_u64(call.body, "offset").value_or(0);
  const size_t limit = std::min<size_t>(body_field_u64(call.body, "limit").value_or(kQueryDefaultLimit), kQueryMaxLimit);
  const bool by_rating = optional_body_str(call.body, "sort") == "rating";
  const std::optional<store::GamesQuery> filter = body_filter(call.body);

  const std::shared_ptr<store::Db> db = call.state->db();
  std::optional<store::GameIdSet> ids;
  if (filter) {
    auto set = store::game_ids_for_filter(*db, *filter);
    if (!set) return text_failure(set.error().to_string());
    ids = *std::move(set);
  }
  auto result = store::query_filtered_sorted(*db, *query, ids ? &*ids : nullptr, offset, limit, by_rating);
  if (!result) return text_failure(result.error().to_string());
  return Answer::from_text(query_result_text(*result));
}

RouteResult explore(const RouteCall& call) {
  AppState& state = *call.state;
  const std::string fen = TRY(required_body_str(call.body, "fen"));
  const std::optional<std::string> db_name = optional_body_str(call.body, "db");
  const std::optional<store::GamesQuery> filter = body_filter(call.body);
  const bool cacheable = is_start_fen(fen) && !db_name && !filter;

  StartCache::Lookup cached;
  if (cacheable) {
    cached = state.start_cache.lookup();
    if (cached.answer) return *cached.answer;
  }

  std::shared_ptr<store::Db> db;
  if (db_name) {
    auto named = state.dbs.lock()->get(*db_name);
    if (!named) return text_failure(std::move(named).error());
    db = *std::move(named);
  } else {
    db = state.db();
  }

  store::Result<std::vector<store::MoveStat>> rows = std::vector<store::MoveStat>();
  if (filter) {
    auto ids = store::game_ids_for_filter(*db, *filter);
    if (!ids) return text_failure(ids.error().to_string());
    rows = store::explore_filtered(*db, fen, &*ids);
  } else {
    rows = store::explore(*db, fen);
  }
  if (!rows) return text_failure(rows.error().to_string());
  json answer = build_explore_json(*std::move(rows));
  if (cacheable) state.start_cache.fill(cached.generation, answer);
  return answer;
}

}  // namespace server::routes
