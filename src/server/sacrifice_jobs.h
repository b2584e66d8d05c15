// The sacrifice scan's background job. It follows the job protocol of
// jobs.h and takes its database as a JobDb, so the main database cannot be
// emptied or archived under a running scan: its candidates would otherwise
// go to a file that is no longer the user's database.
#pragma once

#include "server/app_state.h"
#include "server/jobs.h"
#include "store/sacrifice_scan.h"

namespace server {

// The sacrifice scan of the database that is active when the task begins,
// on one thread of the blocking pool. `sac_scan` counts games visited
// (`parsed`) against the games of the database (`total`, 0 when they cannot
// be counted) and ends with {"found": n}, the candidates written, also
// after a cancel (the scan then stores what it found so far), or with the
// store's error, the stored candidates then unchanged. The cancel flag is
// read once per game. The caller has claimed and reset `sac_scan`.
void spawn_sac_scan_job(const Shared& state, JobClaim<SacJobProgress> claim, store::SacScanConfig config);

}  // namespace server
