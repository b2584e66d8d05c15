// The puzzle import as a background job: the start that the desktop command
// `import_puzzles_file` performs, the job that reads the private copy of the
// chosen file into the puzzle database, and the rule that keeps a puzzle
// import and a download of a new puzzle database apart.
//
// A start checks and claims the `puzzle_import` slot, counts the file's
// lines (the progress bar's total) and copies the file before it answers;
// the job then reads only the copy, so the user's file is read twice while
// the start runs and never touched afterwards. Puzzles always go into the
// puzzle database beside the main database, never into the active
// collection.
//
// A puzzle import and a download of "puzzles" never run together: the
// download swaps a new puzzle database file in, and an import still holding
// the old handle would send its later batches to the replaced file. Each
// starter claims its own slot, then looks at the other's `running` flag and
// releases its own claim when refused (claim_job_apart and
// keep_download_apart, jobs.h).
//
// Thread contract: start_puzzle_import runs on a runtime worker (counting
// goes to the blocking pool, copying stays on the worker); any number may
// run at once, and the slot's swap lets at most one through. The job task
// runs on the runtime, its import on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/jobs.h"
#include "store/puzzle_job.h"

namespace server {

// The failure of a command that needs the shared state while none is open.
inline constexpr std::string_view kDbClosed = "db gesloten";

// Starts a puzzle import of the file at `path` (plain, gzip or zstd CSV)
// into `state`'s puzzle database and answers {"started": true, "total": n},
// n being the file's line count (0 when the file does not count, for
// instance a damaged compressed file; the import then reports the damage).
// Failures, in the order they are checked:
//   "db gesloten"                     `state` is null (no database open);
//   "er loopt al een puzzel-import"   a puzzle import runs: nothing changes;
//   "er loopt al een download"        a database download runs: nothing
//                                     changes (its swap could replace the
//                                     puzzle database under the import);
//   "bestand bestaat niet: {path}"    the path names nothing;
//   the failure of the counting work, when it could not complete;
//   the system's error text            the file cannot be copied (a folder,
//                                     an unreadable file).
// A failure after the claim leaves the record reset (done false, no
// outcome) with `running` false, so a new start may follow at once.
runtime::Task<Result<nlohmann::json>> start_puzzle_import(Shared state, std::string path);

// Runs the import of `copy` into the puzzle database as the claimed slot's
// job and returns at once. `parsed` follows the rows read and `cancel` is
// read every 500 rows; the job stores the statistics as `result` (also for
// a cancelled run) or the failure's text as `error` (committed batches
// stay; the text then says how many puzzles they hold), removes the copy
// and then finishes the record. The caller has claimed and reset the slot
// and set `total`.
void spawn_puzzle_import_job(const Shared& state, JobClaim<PuzzleImportProgress> claim,
                             store::PuzzleFileCopy copy);

}  // namespace server
