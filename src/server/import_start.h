// The one start of an import, whichever route or command asks for it: the
// address and Chess.com routes and the desktop's PGN text and file
// commands all call start_import, which takes the steps import_job.h
// writes down, in this order:
//  1. claims the `import` slot; a running import refuses the start with
//     "er loopt al een import";
//  2. gives a refused `source` (the request's own checks) as the answer:
//     the record keeps the last job's outcome;
//  3. resets the record; a web source sets `phase` 1 (downloading);
//  4. makes a local source's PGN file (pasted text written out, an archive
//     unpacked);
//  5. resolves the target: a new book when the local source names one
//     (titled by the file's "% BOOKTITLE" line, else by its name), else
//     resolve_import_target with `db` and `create`; a failure removes a
//     file of ours;
//  6. counts a local file's games into `total` on the blocking pool (0
//     when the file cannot be read), so the page's first poll sees it;
//  7. spawns the job (a web job downloads first, in the same slot) and
//     answers {"started": true, "target": the target's name}.
// Every refusal after the claim drops it before the answer leaves: the
// slot is free again.
//
// Thread contract: called on a runtime worker (it awaits the blocking pool
// for a local file), never with `dbs` held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/pgn_files.h"

namespace server {

// A PGN file at an address (which begins with "http://" or "https://"),
// downloaded by the job.
struct PgnAddress {
  std::string url;
};

// A Chess.com player's `months` most recent monthly archives (every month
// for 0), fetched by the job.
struct ChesscomArchives {
  std::string username;
  uint64_t months = 0;
};

// A PGN file at hand before the start answers. `make` runs after the reset
// and may write or unpack a file; a failure leaves nothing of ours behind.
struct LocalPgn {
  std::function<runtime::Task<Result<PgnFile>>()> make;
  std::optional<std::string> book;  // the games become a new book of this name
};

using ImportSource = std::variant<PgnAddress, ChesscomArchives, LocalPgn>;

// The target a request names: `db` (the active database without one or
// with an empty one), made as a new collection when `create`.
struct ImportDestination {
  std::optional<std::string> db;
  bool create = false;
};

runtime::Task<Result<nlohmann::json>> start_import(Shared state, Result<ImportSource> source,
                                                   ImportDestination destination);

}  // namespace server
