// The game routes over the active database: its counts, one page of the
// game list, one stored game, a header edit and a deletion. Each takes the
// active database (a brief hold of `dbs`) and works on that handle.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "server/app_state.h"
#include "server/fields.h"
#include "server/json_text.h"
#include "server/json_views.h"
#include "server/routes.h"
#include "store/game_list.h"

namespace server::routes {

namespace {

using nlohmann::json;

constexpr size_t kDefaultLimit = 50;
constexpr size_t kMaxLimit = 200;

std::string query_text(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// The list's selector: the explorer's filter fields in their order, then
// the best-rated games when asked for by `sort`, else the newest.
store::GamesQuery list_selector(const QueryMap& query) {
  const uint16_t min_elo = query_number<uint16_t>(query, "min_elo").value_or(0);
  auto filter = explore_filter_query(query_text(query, "player"), query_text(query, "white"),
                                     query_text(query, "black"), query_text(query, "eco"),
                                     query_text(query, "opening"), min_elo);
  if (filter) return *std::move(filter);
  if (query_text(query, "sort") == "rating") return {store::GamesQuery::TopRated{min_elo}};
  return {store::GamesQuery::Recent{}};
}

// The first control character of a text (a line break, a tab, ...): a
// header value is one line of a PGN tag, which cannot hold one.
std::optional<char32_t> control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = base::next_code_point(text, at);
    if (base::is_control(c)) return c;
  }
  return std::nullopt;
}

// Replaces the header fields the body gives: texts as texts, the ratings
// as non-negative integers cut to 16 bits. Site, round and opening stay.
// A text holding a control character is refused, naming the field, and
// nothing is replaced.
Result<void> apply_meta_fields(core::GameMeta& meta, const std::optional<json>& body) {
  const std::pair<const char*, std::string core::GameMeta::*> texts[] = {
      {"white", &core::GameMeta::white}, {"black", &core::GameMeta::black}, {"event", &core::GameMeta::event},
      {"date", &core::GameMeta::date},   {"result", &core::GameMeta::result}, {"eco", &core::GameMeta::eco},
  };
  core::GameMeta changed = meta;
  for (const auto& [field, member] : texts) {
    auto text = optional_body_str(body, field);
    if (!text) continue;
    if (auto c = control_character(*text))
      return base::fail(fmt::format("ongeldig teken in {}: stuurteken U+{:04X}", field, static_cast<uint32_t>(*c)));
    changed.*member = *std::move(text);
  }
  if (auto welo = body_field_u64(body, "welo")) changed.white_elo = static_cast<uint16_t>(*welo);
  if (auto belo = body_field_u64(body, "belo")) changed.black_elo = static_cast<uint16_t>(*belo);
  meta = std::move(changed);
  return {};
}

}  // namespace

RouteResult stats(const RouteCall& call) {
  auto s = call.state->db()->stats();
  if (!s) return text_failure(s.error().to_string());
  const double dedup =
      s->unique_positions == 0 ? 0.0 : static_cast<double>(s->occurrences) / static_cast<double>(s->unique_positions);
  return json{{"dedup_factor", dedup},
              {"games", s->games},
              {"occurrences", s->occurrences},
              {"unique_positions", s->unique_positions}};
}

RouteResult games(const RouteCall& call) {
  const size_t offset = query_number<uint64_t>(call.query, "offset").value_or(0);
  const size_t limit = std::min<size_t>(query_number<uint64_t>(call.query, "limit").value_or(kDefaultLimit), kMaxLimit);
  const store::GamesQuery selector = list_selector(call.query);
  auto items = store::list_games(*call.state->db(), selector, offset, limit);
  if (!items) return text_failure(items.error().to_string());
  // A page holds up to 200 rows and is asked for at every scroll: its
  // text is written straight from the items.
  return Answer::from_text(game_list_text(*items));
}

RouteResult game(const RouteCall& call) {
  auto view = game_view_text(*call.state->db(), call.numbers[0]);
  if (!view) return text_failure(view.error().to_string());
  if (!*view) return text_failure("partij niet gevonden");
  return Answer::from_text(**std::move(view));
}

RouteResult game_meta(const RouteCall& call) {
  const uint32_t id = call.numbers[0];
  const std::shared_ptr<store::Db> db = call.state->db();
  auto game = db->game(id);
  if (!game) return text_failure(game.error().to_string());
  if (!*game) return text_failure("partij niet gevonden");
  core::GameMeta meta = std::move((*game)->first);
  TRY_VOID(apply_meta_fields(meta, call.body));
  auto ok = db->update_meta(id, std::move(meta));
  if (!ok) return text_failure(ok.error().to_string());
  return json{{"ok", *ok}};
}

RouteResult game_delete(const RouteCall& call) {
  auto deleted = call.state->db()->delete_game(call.numbers[0]);
  if (!deleted) return text_failure(deleted.error().to_string());
  // Also for an unknown id: the cache is cheap to refill, a stale answer
  // is not.
  call.state->start_cache.clear();
  return json{{"deleted", *deleted}};
}

}  // namespace server::routes
