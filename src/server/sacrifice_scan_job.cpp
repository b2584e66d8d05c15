// The sacrifice scan as a background job.
#include <utility>

#include <nlohmann/json.hpp>

#include "server/sacrifice_jobs.h"
#include "server/sacrifice_json.h"
#include "store/db.h"

namespace server {

void spawn_sac_scan_job(const Shared& state, JobClaim<SacJobProgress> claim, store::SacScanConfig config) {
  spawn_job(state, std::move(claim),
            [state, config = std::move(config)]() -> runtime::Task<Result<nlohmann::json>> {
              // Taken before anything is published, so a record that shows a
              // total already has its database marked as in use.
              JobDb db = state->active_for_job();
              SacJobProgress& record = state->sac_scan;
              auto stats = (*db).stats();
              record.total.store(stats ? stats->games : 0);
              auto found = co_await runtime::run_blocking([&] {
                return store::scan_sacrifice_candidates(*db, config, [&](uint64_t visited) {
                  record.parsed.store(visited);
                  return !record.cancel.load();
                });
              });
              if (!found) co_return base::fail(found.error().to_string());
              co_return scan_result_json(*found);
            });
}

}  // namespace server
