// The opening reclassification job and the description of a panicked job.
#include "server/jobs.h"

#include "store/db.h"
#include "store/reclassify.h"

namespace server {

std::string job_failure_text(std::string_view what) {
  return "taak afgebroken door een interne fout: " + std::string(what);
}

void spawn_reclassify_job(const Shared& state, JobClaim<SacJobProgress> claim) {
  spawn_job(state, std::move(claim), [state]() -> runtime::Task<Result<nlohmann::json>> {
    // The target is fixed when the task begins: a database selected later
    // does not change it, and it cannot be emptied or archived meanwhile.
    JobDb db = state->active_for_job();
    SacJobProgress& record = state->reclass;
    auto outcome = co_await runtime::run_blocking([&] {
      return store::reclassify_openings(*db, [&](uint64_t examined, uint64_t total) {
        record.parsed.store(examined);
        record.total.store(total);
        return !record.cancel.load();
      });
    });
    if (!outcome) co_return base::fail(outcome.error().to_string());
    co_return nlohmann::json{
        {"cancelled", outcome->cancelled}, {"classified", outcome->classified}, {"total", outcome->total}};
  });
}

}  // namespace server
