// The imports from the web: a PGN address and a Chess.com player's
// archives. Both take the `import` slot, report a download phase and end in
// the PGN import job; the page follows them through the import progress
// and cancel routes.
#include <nlohmann/json.hpp>

#include "server/fields.h"
#include "server/routes.h"
#include "server/web_import.h"
#include "server/web_jobs.h"

namespace server::routes {

using nlohmann::json;

namespace {

// `db` and `create` ("1" only) of an import request.
Result<ImportTarget> target_of(const RouteCall& call) {
  const bool create = body_create_str(call.body) == "1";
  return resolve_import_target(*call.state, optional_body_str(call.body, "db"), create);
}

}  // namespace

// Every refusal after the claim drops it, which frees the slot again.
runtime::Task<RouteResult> import_url(const RouteCall& call) {
  auto claim = claim_job(call.state->import, kImportRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  auto url = required_body_str(call.body, "url");
  if (!url) co_return base::fail(std::move(url).error());
  if (!is_http_url(*url)) co_return base::fail(std::string("ongeldige URL"));
  claim->record().reset();
  claim->record().phase.store(1);
  auto target = target_of(call);
  if (!target) co_return base::fail(std::move(target).error());
  json answer{{"started", true}, {"target", target->name}};
  spawn_import_url_job(call.state, *std::move(claim), *std::move(url), *std::move(target));
  co_return answer;
}

runtime::Task<RouteResult> import_chesscom(const RouteCall& call) {
  auto claim = claim_job(call.state->import, kImportRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  auto username = required_body_str(call.body, "username");
  if (!username) co_return base::fail(std::move(username).error());
  if (username->empty()) co_return base::fail(std::string("gebruikersnaam mag niet leeg zijn"));
  const uint64_t months = body_u64_or(call.body, "months", 0);
  claim->record().reset();
  claim->record().phase.store(1);
  auto target = target_of(call);
  if (!target) co_return base::fail(std::move(target).error());
  json answer{{"started", true}, {"target", target->name}};
  spawn_chesscom_job(call.state, *std::move(claim), *std::move(username), months, *std::move(target));
  co_return answer;
}

}  // namespace server::routes
