// The background jobs that begin on the web: the address and Chess.com
// imports (a download phase that ends in the PGN import job, all in the
// `import` slot) and the download of a ready-made database (`sync_dl`).
//
// Each start function takes a claimed and reset slot, starts a task on the
// state's executor and returns at once. The network transfers and file work
// run on the blocking pool and read the slot's cancel flag while bytes
// arrive or wait to arrive.
//
// Import slot while a web import runs: `phase` 1 (downloading) from the
// start, `downloaded` and `dl_total` for an address; then `total` (games
// counted in the fetched file) and the import job's `phase` 2. A failure
// before the import stores its text in `error` and finishes the slot with no
// temporary file left behind; the target is not touched.
#pragma once

#include <cstdint>
#include <string>

#include "server/app_state.h"
#include "server/import_job.h"
#include "server/jobs.h"

namespace server {

// Downloads `url` (which begins with "http://" or "https://") into a private
// temporary file and imports it into the target. A zip or 7z file is
// refused with "gecomprimeerd archief — pak eerst uit".
void spawn_import_url_job(const Shared& state, JobClaim<ImportProgress> claim, std::string url, ImportTarget target);

// Collects the PGN of a Chess.com player's `months` most recent monthly
// archives (every month for 0), newest first, and imports it. A failed
// fetch is stored as "Chess.com ophalen mislukt: {}".
void spawn_chesscom_job(const Shared& state, JobClaim<ImportProgress> claim, std::string username,
                        uint64_t months, ImportTarget target);

// Downloads the artifact (`games` or `puzzles`) named in the download
// server's manifest, checks it and swaps it into place through the
// database manager. `sync_dl` counts compressed bytes; the job ends with
// {"archived", "artifact", "bytes"} or the failure's message. A games
// download clears the cached start-position explorer answer.
void spawn_sync_download_job(const Shared& state, JobClaim<SacJobProgress> claim, std::string artifact);

}  // namespace server
