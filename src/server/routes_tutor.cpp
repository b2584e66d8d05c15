// The tutor's routes: each reads its fields, calls one operation of
// tutor_ops.h and answers its value or its failure text unchanged.
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/fields.h"
#include "server/routes.h"
#include "server/tutor_ops.h"

namespace server::routes {

using nlohmann::json;

runtime::Task<RouteResult> tabiyas_list(const RouteCall& call) { co_return tabiyas_json(*call.state); }

runtime::Task<RouteResult> tutor_structures(const RouteCall& call) { co_return tutor_list(*call.state); }

runtime::Task<RouteResult> tutor_structure(const RouteCall& call) {
  // The key is the first of the call's texts and not a body field, so this route has no
  // missing-field failure of its own.
  co_return tutor_get(*call.state, call.texts.at(0));
}

runtime::Task<RouteResult> tutor_save(const RouteCall& call) {
  auto toml = required_body_str(call.body, "toml");
  if (!toml) co_return base::fail(std::move(toml).error());
  // The `server::` prefix is needed: inside this namespace the bare name finds the route itself,
  // which takes a RouteCall. An absent `vorige_id` is no failure and goes on as an empty optional,
  // while a failed read of `toml` ends the route before the operation is called.
  co_return server::tutor_save(*call.state, *toml, optional_body_str(call.body, "vorige_id"));
}

runtime::Task<RouteResult> tutor_delete(const RouteCall& call) {
  auto id = required_body_str(call.body, "id");
  // A failed read of `id` is answered here, before the state is handed on, so nothing is deleted.
  if (!id) co_return base::fail(std::move(id).error());
  co_return server::tutor_delete(*call.state, *id);
}

runtime::Task<RouteResult> tutor_validate(const RouteCall& call) {
  auto toml = required_body_str(call.body, "toml");
  if (!toml) co_return base::fail(std::move(toml).error());
  // The operation gets the text alone, without the app state that the save and classify routes
  // hand on.
  co_return server::tutor_validate(*toml);
}

runtime::Task<RouteResult> tutor_classify(const RouteCall& call) {
  auto fen = required_body_str(call.body, "fen");
  if (!fen) co_return base::fail(std::move(fen).error());
  co_return server::tutor_classify(*call.state, *fen);
}

runtime::Task<RouteResult> tabiya_fen(const RouteCall& call) {
  auto zetten = required_body_str(call.body, "zetten");
  if (!zetten) co_return base::fail(std::move(zetten).error());
  co_return tabiya_fen_from_zetten(*zetten);
}

runtime::Task<RouteResult> tabiya_save(const RouteCall& call) {
  auto toml = required_body_str(call.body, "toml");
  if (!toml) co_return base::fail(std::move(toml).error());
  co_return server::tabiya_save(*call.state, *toml);
}

runtime::Task<RouteResult> tabiya_delete(const RouteCall& call) {
  auto id = required_body_str(call.body, "id");
  if (!id) co_return base::fail(std::move(id).error());
  co_return server::tabiya_delete(*call.state, *id);
}

runtime::Task<RouteResult> structure_coverage(const RouteCall& call) {
  // Only `toml` can end this route before the operation runs; the other fields have fallbacks. A
  // body with just `toml` asks for eco "A", van 1, tot 40, stap 1 and kCoverageDefaultLimit.
  CoverageParams p;
  p.eco = optional_body_str(call.body, "eco").value_or("A");
  auto toml = required_body_str(call.body, "toml");
  if (!toml) co_return base::fail(std::move(toml).error());
  p.limit = body_u64_or(call.body, "limit", kCoverageDefaultLimit);
  p.van = body_u64_or(call.body, "van_ply", 1);
  p.tot = body_u64_or(call.body, "tot_ply", 40);
  p.stap = body_u64_or(call.body, "stap", 1);
  co_return tutor_structure_coverage(*call.state, *toml, std::move(p));
}

runtime::Task<RouteResult> tabiyas_for_structure(const RouteCall& call) {
  // With no `max_ply` in the body the bound is 30. The operation works from the text and this
  // bound, without the app state.
  const uint64_t max_ply = body_u64_or(call.body, "max_ply", 30);
  auto toml = required_body_str(call.body, "toml");
  if (!toml) co_return base::fail(std::move(toml).error());
  co_return tutor_tabiyas_for_structure(*toml, max_ply);
}

}  // namespace server::routes
