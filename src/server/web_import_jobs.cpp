// The address and Chess.com imports: a download phase of their own, then
// the PGN import job in the same claimed slot.
#include <exception>
#include <functional>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "server/pgn_files.h"
#include "server/web_import.h"
#include "server/web_jobs.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// Fetches the games into a temporary file that the import job will own;
// blocking. On failure no file is left.
using Fetch = std::function<base::Result<fs::path, std::string>(AppState&)>;

// The download phase: fetch and count on the blocking pool, then hand the
// slot, the file and the target over to the import job. Until then this
// task holds the claim; a failure stores its text and finishes the slot.
runtime::Task<void> download_phase(Shared state, JobClaim<ImportProgress> claim, ImportTarget target, Fetch fetch) {
  ImportProgress& record = state->import;
  std::optional<base::Result<fs::path, std::string>> fetched;
  std::string failure;
  try {
    auto work = [&]() -> base::Result<fs::path, std::string> {
      fs::path file = TRY(fetch(*state));
      auto counted = count_pgn_file(file.string());
      record.total.store(counted ? *counted : 0);
      return file;
    };
    fetched.emplace(co_await runtime::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    failure = job_failure_text(e.what());
  }
  if (fetched && *fetched) {
    // The file is ours: the import job deletes it when it ends.
    spawn_import_job(state, std::move(claim), PgnFile{(**fetched).string(), true}, std::move(target.db),
                     std::move(target.name), target.was_empty);
  } else {
    if (fetched) failure = std::move(fetched->error());
    target.db = JobDb();
    try {
      record.store_error(std::move(failure));
    } catch (...) {
      // A poisoned error lock: nothing to store into; the slot still ends.
    }
    claim.take()->finish();
  }
  state->jobs.end();
}

// Posted, never run inline on the starting route's worker: the route
// answers before any of the job runs.
void spawn_download_phase(const Shared& state, JobClaim<ImportProgress> claim, ImportTarget target, Fetch fetch) {
  cancel_if_ending(*state, claim.record());
  state->jobs.begin();
  auto task = download_phase(state, std::move(claim), std::move(target), std::move(fetch));
  boost::asio::post(state->executor, [executor = state->executor, task = std::move(task)]() mutable {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  });
}

}  // namespace

void spawn_import_url_job(const Shared& state, JobClaim<ImportProgress> claim, std::string url, ImportTarget target) {
  Fetch fetch = [url = std::move(url)](AppState& s) {
    ImportProgress& record = s.import;
    net::TransferProgress progress{[&record](uint64_t total) { record.dl_total.store(total); },
                              [&record](uint64_t received) { record.downloaded.store(received); }};
    return download_pgn_to_temp(s.http, url, record.cancel, progress);
  };
  spawn_download_phase(state, std::move(claim), std::move(target), std::move(fetch));
}

void spawn_chesscom_job(const Shared& state, JobClaim<ImportProgress> claim, std::string username, uint64_t months,
                        ImportTarget target) {
  Fetch fetch = [username = std::move(username), months](AppState& s) -> base::Result<fs::path, std::string> {
    std::string pgn = TRY(fetch_chesscom_pgn(s.http, username, months, s.import.cancel));
    return write_chesscom_temp(pgn);
  };
  spawn_download_phase(state, std::move(claim), std::move(target), std::move(fetch));
}

}  // namespace server
