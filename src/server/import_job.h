// The PGN import job: every way of adding games to a database (a PGN file
// or pasted text from the desktop, a PGN address, a Chess.com player's
// archives) ends in this one background job in the `import` slot.
//
// A starter, in this order (start_import in import_start.h is the one that
// does it, for the routes and the commands alike): claims and resets the
// `import` slot (jobs.h); puts the games into a PGN file (a file of the
// user stays the user's: it is handed over as not owned and never
// deleted); resolves the target with
// resolve_import_target (or makes a new book, which counts as empty);
// counts the games into `import.total` (count_pgn_file, off the workers);
// and calls spawn_import_job. A starter that fails before the spawn drops
// its claim, which frees the slot.
//
// The job, on the blocking pool, reads the file (plain or gzip) into the
// target in batches of kImportBatchGames, one write transaction each,
// publishing `parsed` and reading `cancel` every 500 games; `phase` is 2
// ("importing") while it runs. At its end it stores either the result or
// the failure's text, then:
// - a cancelled import into a target that held no games deletes that
//   target again ("discarded"), but only while the manager still knows the
//   job's own database under the target's name: a target the user renamed,
//   deleted or replaced meanwhile is left alone; and never when the cancel
//   came from the program's end (AppState::ending): the target then keeps
//   the batches it committed, as any other target does;
// - removes the input file when, and only when, it is owned;
// - empties the cached start-position explorer answer when the target is
//   the active database (also after a failure) or was discarded. The cache
//   is also emptied after every batch committed into the active database,
//   so no cached answer outlives the games a batch added.
// The slot stays running, and a new import is refused, until the job has
// stored its outcome and finished the record.
//
// Thread contract: both functions may be called from any thread but must
// not be called with `dbs` held. The job takes `dbs` only for short
// manager calls and never holds it while it takes `start_cache`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/app_state.h"
#include "server/db_manager.h"
#include "server/jobs.h"
#include "server/pgn_files.h"

namespace server {

// Games per write transaction.
inline constexpr uint32_t kImportBatchGames = 50000;

// Where an import's games go.
struct ImportTarget {
  JobDb db;          // the target, marked as in use by the job
  std::string name;  // the name the manager knows it by
  bool was_empty = false;  // it held no games when the import was set up
};

// With a non-empty name and `create`: a new collection of that name (the
// cleaned name becomes the target's name). With a non-empty name alone:
// that existing database, under the name as given. Without a name or with
// an empty one: the active database and its name. `was_empty` comes from
// the target's statistics (false when they cannot be read). Fails with the
// manager's message ("database bestaat al", "ongeldige naam", "database
// bestaat niet", ...). Never creates a database unless asked to.
Result<ImportTarget> resolve_import_target(AppState& state, const std::optional<std::string>& name, bool create);

// Starts the import of `file` into `target`, known to the manager as
// `target_name`, as the claimed `import` slot's job and returns at once.
// `was_empty`: the target held no games when the import was set up (a new
// book or collection counts as empty). `batch_size` is the number of games
// per write transaction.
void spawn_import_job(const Shared& state, JobClaim<ImportProgress> claim, PgnFile file, JobDb target,
                      std::string target_name, bool was_empty, uint32_t batch_size = kImportBatchGames);

}  // namespace server
