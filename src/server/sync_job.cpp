// The download of a ready-made database: fetch and verify on the blocking
// pool, then swap it in through the database manager.
#include <nlohmann/json.hpp>

#include "server/download.h"
#include "server/web_jobs.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// Everything up to the swap, blocking. The target path is asked of the
// manager only once the manifest has named the artifact.
Outcome<VerifiedDownload> fetch_artifact(AppState& state, const std::string& artifact) {
  SacJobProgress& record = state.sync_dl;
  net::TransferProgress progress{[&record](uint64_t total) { record.total.store(total); },
                            [&record](uint64_t received) { record.parsed.store(received); }};
  auto target_of = [&state](Artifact which) {
    auto dbs = state.dbs.lock();
    return which == Artifact::Games ? dbs->main_path() : puzzles_path_for(dbs->main_path());
  };
  return fetch_verified_artifact(state.http, artifact, target_of, record.cancel, progress);
}

// The swap under the manager's lock: the old file keeps an archive name,
// the new one takes the live name in one rename and is opened in its place.
Outcome<std::optional<fs::path>> swap_in(AppState& state, const VerifiedDownload& download) {
  auto dbs = state.dbs.lock();
  return download.artifact == Artifact::Games ? dbs->replace_main(download.incoming)
                                              : dbs->replace_puzzles(download.incoming);
}

}  // namespace

void spawn_sync_download_job(const Shared& state, JobClaim<SacJobProgress> claim, std::string artifact) {
  spawn_job(state, std::move(claim),
            [state, artifact = std::move(artifact)]() -> runtime::Task<Result<nlohmann::json>> {
              auto fetch = [&]() -> Outcome<std::pair<Artifact, std::optional<fs::path>>> {
                VerifiedDownload download = TRY(fetch_artifact(*state, artifact));
                auto archived = TRY(swap_in(*state, download));
                return std::pair{download.artifact, std::move(archived)};
              };
              auto swapped = co_await runtime::run_blocking(std::move(fetch));
              if (!swapped) co_return base::fail(std::move(swapped).error());
              // Taken after the manager's lock is released, never inside it.
              if (swapped->first == Artifact::Games) state->start_cache.clear();
              co_return nlohmann::json(sync_result_json(artifact, state->sync_dl.total.load(), swapped->second));
            });
}

}  // namespace server
