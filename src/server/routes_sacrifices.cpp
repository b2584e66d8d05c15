// The sacrifice finder's routes: the scan job's start, progress and cancel,
// the filtered list, the offer histogram, the tag counts, and the user's
// tags and verdict on one candidate. Every route works on the active
// database, looked up once per request; reads and writes run inline, each
// in a store transaction of its own.
//
// The two edits name their candidate by `game_id` and `ply`, which must be
// non-negative JSON integers that fit 32 and 16 bits: a larger value is
// refused rather than cut to its low bits, which would silently tag or
// judge another candidate (ply 65,537 would land on ply 1).
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/fields.h"
#include "server/jobs.h"
#include "server/routes.h"
#include "server/sacrifice_jobs.h"
#include "server/sacrifice_json.h"
#include "server/sacrifice_query.h"
#include "store/db.h"
#include "store/sacrifice_list.h"
#include "store/sacrifice_review.h"

namespace server::routes {

using nlohmann::json;

namespace {

// The key of the edited candidate, or the first failure of the edit's
// checks: the body, then `game_id`, then `ply`.
struct CandidateKey {
  uint32_t game_id = 0;
  uint16_t ply = 0;
};

template <class T>
std::optional<T> body_whole_number(const std::optional<json>& body, std::string_view field) {
  auto value = body_field_u64(body, field);
  if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*value);
}

Result<CandidateKey> candidate_key(const std::optional<json>& body) {
  if (!body || body->is_null()) return base::fail(std::string("body ontbreekt"));
  auto game_id = body_whole_number<uint32_t>(body, "game_id");
  if (!game_id) return base::fail(std::string("game_id ontbreekt"));
  auto ply = body_whole_number<uint16_t>(body, "ply");
  if (!ply) return base::fail(std::string("ply ontbreekt"));
  return CandidateKey{*game_id, *ply};
}

}  // namespace

runtime::Task<RouteResult> sacrifice_scan_start(const RouteCall& call) {
  auto claim = claim_job(call.state->sac_scan, kScanRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  store::SacScanConfig config = sac_scan_config_from_query(call.query);
  claim->record().reset();
  spawn_sac_scan_job(call.state, *std::move(claim), std::move(config));
  co_return json{{"started", true}};
}

runtime::Task<RouteResult> sacrifice_scan_progress(const RouteCall& call) {
  co_return progress_json(call.state->sac_scan);
}

runtime::Task<RouteResult> sacrifice_scan_cancel(const RouteCall& call) {
  call.state->sac_scan.cancel.store(true);
  co_return json{{"cancelling", true}};
}

runtime::Task<RouteResult> sacrifice_list(const RouteCall& call) {
  auto filter = sac_filter_from_query(call.query);
  if (!filter) co_return base::fail(std::move(filter).error());
  auto list = store::list_sacrifices_filtered(*call.state->db(), *filter);
  if (!list) co_return base::fail(list.error().to_string());
  co_return sacrifice_list_json(*list);
}

runtime::Task<RouteResult> sacrifice_histogram(const RouteCall& call) {
  auto filter = sac_filter_from_query(call.query);
  if (!filter) co_return base::fail(std::move(filter).error());
  auto combos = store::sacrifice_offer_histogram(*call.state->db(), *filter);
  if (!combos) co_return base::fail(combos.error().to_string());
  co_return offer_histogram_json(*combos);
}

runtime::Task<RouteResult> sacrifice_tag_counts(const RouteCall& call) {
  auto counts = store::sacrifice_tag_counts(*call.state->db());
  if (!counts) co_return base::fail(counts.error().to_string());
  co_return tag_counts_json(*counts);
}

runtime::Task<RouteResult> sacrifice_set_tags(const RouteCall& call) {
  auto key = candidate_key(call.body);
  if (!key) co_return base::fail(std::move(key).error());
  const json& body = body_object(call.body);
  auto field = body.find("tags");
  const std::vector<std::string> tags = field == body.end() ? std::vector<std::string>() : json_text_list(*field);
  auto stored = store::set_sacrifice_tags(*call.state->db(), key->game_id, key->ply, tags);
  if (!stored) co_return base::fail(stored.error().to_string());
  co_return tags_stored_json(*stored);
}

runtime::Task<RouteResult> sacrifice_set_verdict(const RouteCall& call) {
  auto key = candidate_key(call.body);
  if (!key) co_return base::fail(std::move(key).error());
  auto text = optional_body_str(call.body, "verdict");
  if (!text) co_return base::fail(std::string("verdict ontbreekt"));
  auto verdict = store::sac_verdict_from_str(*text);
  if (!verdict) co_return base::fail(std::move(verdict).error());
  auto stored = store::set_sacrifice_verdict(*call.state->db(), key->game_id, key->ply, *verdict);
  if (!stored) co_return base::fail(stored.error().to_string());
  co_return verdict_stored_json();
}

}  // namespace server::routes
