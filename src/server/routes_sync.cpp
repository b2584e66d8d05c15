// The download of ready-made databases: the download server's manifest,
// and the download job's start, progress and cancel. A cancel only sets
// the flag: the job stays running until it has stored its outcome.
#include <nlohmann/json.hpp>

#include "server/download.h"
#include "server/fields.h"
#include "server/routes.h"
#include "server/web_jobs.h"

namespace server::routes {

using nlohmann::json;

runtime::Task<RouteResult> sync_manifest(const RouteCall& call) {
  // The client is blocking: the request waits on the blocking pool.
  auto fetch = [client = call.state->http] { return fetch_sync_manifest(client); };
  auto manifest = co_await runtime::run_blocking(std::move(fetch));
  if (!manifest) co_return base::fail(std::move(manifest).error());
  co_return json(*manifest);
}

// The record is reset before the field is read: a refused start leaves it
// reset and free.
runtime::Task<RouteResult> sync_download(const RouteCall& call) {
  auto claim = claim_job(call.state->sync_dl, kDownloadRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  claim->record().reset();
  auto artifact = required_body_str(call.body, "artifact");
  if (!artifact) co_return base::fail(std::move(artifact).error());
  // A puzzle download would swap out the file a puzzle import is writing.
  auto kept = keep_download_apart(*std::move(claim), *call.state, *artifact);
  if (!kept) co_return base::fail(std::move(kept).error());
  spawn_sync_download_job(call.state, *std::move(kept), *std::move(artifact));
  // The dialog names the server the file comes from.
  co_return json{{"host", sync_host()}, {"started", true}};
}

runtime::Task<RouteResult> sync_download_progress(const RouteCall& call) {
  co_return progress_json(call.state->sync_dl);
}

runtime::Task<RouteResult> sync_download_cancel(const RouteCall& call) {
  call.state->sync_dl.cancel.store(true);
  co_return json{{"cancelling", true}};
}

}  // namespace server::routes
