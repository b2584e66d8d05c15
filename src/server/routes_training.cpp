// The opening training tree: the player's games as White and as Black from
// one position, ranked against an optional reference database; built anew
// on every request, nothing stored.
#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/fields.h"
#include "server/json_views.h"
#include "server/routes.h"
#include "server/training_tree.h"
#include "store/db.h"

namespace server::routes {

// Both trees are built on this worker, one explorer call after another;
// `dbs` is held only for the two lookups.
runtime::Task<RouteResult> training_tree(const RouteCall& call) {
  auto db_name = required_body_str(call.body, "db");
  if (!db_name) co_return base::fail(std::move(db_name).error());
  auto username = required_body_str(call.body, "username");
  if (!username) co_return base::fail(std::move(username).error());
  fmt::print(stdout, "training tree for {} in {}\n", *username, *db_name);
  std::fflush(stdout);

  const auto ref_name = optional_body_str(call.body, "ref_db");
  const auto depth = static_cast<uint8_t>(std::min<uint64_t>(body_u64_or(call.body, "depth", 2), kMaxTrainingDepth));
  const auto min_count = static_cast<uint32_t>(
      std::min<uint64_t>(body_u64_or(call.body, "min_count", 1), std::numeric_limits<uint32_t>::max()));
  const std::string fen = optional_body_str(call.body, "fen").value_or(std::string(START_FEN));

  auto user = call.state->dbs.lock()->get(*db_name);
  if (!user) co_return base::fail(std::move(user).error());
  const std::shared_ptr<store::Db> reference = optional_db_by_name(*call.state, ref_name);
  co_return training_tree_answer(**user, reference.get(), fen, *username, depth, min_count);
}

}  // namespace server::routes
