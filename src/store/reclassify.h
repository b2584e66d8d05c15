// Public header of store.
// Opening reclassification: names every stored game's opening from its
// moves with the built-in ECO catalogue, stores the result per game in
// `opening_class`, rebuilds the ECO index from the classified codes and
// marks the database as classified. Runs as a background job; progress and
// cancel go through the callback. Its writes follow db.h's write contract.
#pragma once

#include <cstdint>
#include <functional>

#include "store/db.h"
#include "store/error.h"

namespace store {

// The outcome of one pass.
struct ReclassifyResult {
  uint64_t classified = 0;  // rows written: games the catalogue named
  uint64_t total = 0;       // games stored when the pass began
  bool cancelled = false;

  bool operator==(const ReclassifyResult&) const = default;
};

// Receives (games examined, total) after every 256th game; false stops.
// An empty callback never stops the pass.
using ReclassifyProgress = std::function<bool(uint64_t, uint64_t)>;

// Classifications are written 512 per write transaction, and also after a
// cancel; only a complete pass rebuilds the ECO index and sets the
// `openings_classified` flag.
Result<ReclassifyResult> reclassify_openings(Db& db, const ReclassifyProgress& progress);

// Rebuilds `idx_eco` in one write transaction: one row per game under its
// classified code, else its header's ECO, none when both are empty.
Result<void> rebuild_eco_index(Db& db);

}  // namespace store
