// The progress records that background jobs publish and the page polls:
// ImportProgress (PGN imports, with its ImportResult), SacJobProgress (the
// general record: opening reclassification, database download, sacrifice
// scan and evaluation; its outcome is free-form JSON) and
// PuzzleImportProgress (with its PuzzleImportResult).
//
// A job stores its outcome (result or error) before finish(), and finish()
// sets `done` before it clears `running`: a poller that reads `running`
// false and then `done` true finds the outcome in place.
//
// Thread contract: every member may be used from any thread at once. Flags
// and counters are sequentially consistent atomics; `result` and `error`
// each have their own lock, held for one store or one copy and never
// together. A poisoned `result` or `error` lock panics in whoever takes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/locked.h"

namespace server {

// The outcome of a PGN import job that ran to its end.
struct ImportResult {
  uint32_t games = 0;
  uint32_t new_positions = 0;
  uint64_t occurrences = 0;
  uint32_t truncated_games = 0;
  bool cancelled = false;
  // Cancelled into a target that held no games, which was deleted again;
  // the four counts are then 0.
  bool discarded = false;

  bool operator==(const ImportResult&) const = default;
};

// {"cancelled", "discarded", "games", "new_positions", "occurrences", "truncated_games"}.
nlohmann::json to_json(const ImportResult& r);

struct ImportProgress {
  using Outcome = ImportResult;

  std::atomic<bool> running{false};  // set by a start's swap, cleared by finish
  std::atomic<bool> done{false};     // the last job has ended
  std::atomic<bool> cancel{false};   // the user asked the job to stop
  std::atomic<uint64_t> parsed{0};   // games read so far
  std::atomic<uint64_t> total{0};    // games expected; 0 until counted
  std::atomic<uint8_t> phase{0};     // 0 idle, 1 downloading, 2 importing
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> dl_total{0};  // 0 when the server announced no length
  Locked<std::optional<ImportResult>> result;
  Locked<std::optional<std::string>> error;

  // Clears done, cancel, the counters and phase, then result, then error.
  // `running` is left as the start's swap set it.
  void reset();
  // phase 0, then done, then running false.
  void finish();

  void store_result(ImportResult r) { *result.lock() = std::move(r); }
  void store_error(std::string text) { *error.lock() = std::move(text); }
};

// The progress route's answer: {"dl_total", "done", "downloaded", "error",
// "parsed", "phase", "result", "running", "total"}, each field read once.
nlohmann::json import_progress_json(ImportProgress& p);

struct SacJobProgress {
  using Outcome = nlohmann::json;

  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> parsed{0};  // in the job's own unit
  std::atomic<uint64_t> total{0};
  // The outcome as an immutable JSON value; copies share it.
  Locked<std::shared_ptr<const nlohmann::json>> result;
  Locked<std::optional<std::string>> error;

  // Clears done, cancel and the counters, then result, then error.
  void reset();
  // done, then running false.
  void finish();

  void store_result(nlohmann::json r);
  void store_error(std::string text) { *error.lock() = std::move(text); }
};

// {"done", "error", "parsed", "result", "running", "total"}.
nlohmann::json job_progress_json(SacJobProgress& p);

// The outcome of a puzzle import.
struct PuzzleImportResult {
  uint32_t puzzles = 0;
  uint64_t positions_indexed = 0;
  uint32_t skipped = 0;
  uint32_t truncated = 0;
  bool cancelled = false;

  bool operator==(const PuzzleImportResult&) const = default;
};

// {"cancelled", "positions_indexed", "puzzles", "skipped", "truncated"}.
nlohmann::json to_json(const PuzzleImportResult& r);

struct PuzzleImportProgress {
  using Outcome = PuzzleImportResult;

  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> parsed{0};  // CSV rows read
  std::atomic<uint64_t> total{0};   // rows expected
  Locked<std::optional<PuzzleImportResult>> result;
  Locked<std::optional<std::string>> error;

  void reset();
  void finish();

  void store_result(PuzzleImportResult r) { *result.lock() = std::move(r); }
  void store_error(std::string text) { *error.lock() = std::move(text); }
};

// {"done", "error", "parsed", "result", "running", "total"}.
nlohmann::json puzzle_progress_json(PuzzleImportProgress& p);

}  // namespace server
