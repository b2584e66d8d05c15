// The ECO and opening-name cross-table of the active database, walked on
// the request's own worker in one read transaction.
#include <string>

#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/eco_crosstab.h"
#include "server/fields.h"
#include "server/routes.h"
#include "store/db.h"

namespace server::routes {

runtime::Task<RouteResult> eco_crosstab(const RouteCall& call) {
  const std::string eco = optional_body_str(call.body, "eco").value_or("");
  const uint64_t limit = body_u64_or(call.body, "limit", kCrosstabDefaultLimit);
  auto answer = eco_name_crosstab(*call.state->db(), eco, limit);
  if (!answer) co_return base::fail(answer.error().to_string());
  co_return *std::move(answer);
}

}  // namespace server::routes
