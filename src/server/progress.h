// The progress records that background jobs publish and the page polls.
// One record, JobProgress<Outcome>, serves every job; the outcome type is
// what sets them apart:
// - SacJobProgress, the general record (opening reclassification, database
//   download, sacrifice scan and evaluation): its outcome is free-form JSON.
// - PuzzleImportProgress: its outcome is a PuzzleImportResult.
// - ImportProgress (PGN imports, with its ImportResult) adds the download
//   phase of the web imports and its byte counters.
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
  // the counts are then 0.
  bool discarded = false;
  uint32_t partly_indexed_games = 0;  // see store::ImportStats

  bool operator==(const ImportResult&) const = default;
};

// {"cancelled", "discarded", "games", "new_positions", "occurrences", "partly_indexed_games",
// "truncated_games"}.
nlohmann::json to_json(const ImportResult& r);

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

namespace detail {
// How a record holds its outcome: as a value, or, for free-form JSON, as an
// immutable value that copies share.
template <class Outcome>
struct OutcomeSlot {
  using type = std::optional<Outcome>;
};
template <>
struct OutcomeSlot<nlohmann::json> {
  using type = std::shared_ptr<const nlohmann::json>;
};
}  // namespace detail

template <class O>
struct JobProgress {
  using Outcome = O;

  std::atomic<bool> running{false};  // set by a start's swap, cleared by finish
  std::atomic<bool> done{false};     // the last job has ended
  std::atomic<bool> cancel{false};   // the user asked the job to stop
  // Work done and expected, in the job's own unit (games read, CSV rows
  // read, ...); `total` is 0 until counted.
  std::atomic<uint64_t> parsed{0};
  std::atomic<uint64_t> total{0};
  Locked<typename detail::OutcomeSlot<O>::type> result;
  Locked<std::optional<std::string>> error;

  // Clears done, cancel and the counters, then result, then error.
  // `running` is left as the start's swap set it.
  void reset() {
    clear_flags();
    clear_outcome();
  }
  // done, then running false.
  void finish();

  void store_result(Outcome r);
  void store_error(std::string text) { *error.lock() = std::move(text); }

 protected:
  void clear_flags();    // done, cancel, parsed and total
  void clear_outcome();  // result, then error
};

extern template struct JobProgress<nlohmann::json>;
extern template struct JobProgress<PuzzleImportResult>;
extern template struct JobProgress<ImportResult>;

using SacJobProgress = JobProgress<nlohmann::json>;
using PuzzleImportProgress = JobProgress<PuzzleImportResult>;

struct ImportProgress : JobProgress<ImportResult> {
  std::atomic<uint8_t> phase{0};  // 0 idle, 1 downloading, 2 importing
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> dl_total{0};  // 0 when the server announced no length

  // Clears done, cancel, the counters and phase, then result, then error.
  // `running` is left as the start's swap set it.
  void reset();
  // phase 0, then done, then running false.
  void finish();
};

// A job's progress answer: {"done", "error", "parsed", "result", "running",
// "total"}, each field read once.
template <class O>
nlohmann::json progress_json(JobProgress<O>& p);
extern template nlohmann::json progress_json(JobProgress<nlohmann::json>& p);
extern template nlohmann::json progress_json(JobProgress<PuzzleImportResult>& p);

// The import's answer adds the download: {"dl_total", "done", "downloaded",
// "error", "parsed", "phase", "result", "running", "total"}, each field read
// once.
nlohmann::json progress_json(ImportProgress& p);

}  // namespace server
