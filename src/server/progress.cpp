// Reset, finish and the progress answers of the job records.
#include "server/progress.h"

#include <nlohmann/json.hpp>

namespace server {

using nlohmann::json;

namespace {

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json to_json(const ImportResult& r) {
  return {{"cancelled", r.cancelled},     {"discarded", r.discarded},
          {"games", r.games},             {"new_positions", r.new_positions},
          {"occurrences", r.occurrences}, {"truncated_games", r.truncated_games}};
}

json to_json(const PuzzleImportResult& r) {
  return {{"cancelled", r.cancelled},
          {"positions_indexed", r.positions_indexed},
          {"puzzles", r.puzzles},
          {"skipped", r.skipped},
          {"truncated", r.truncated}};
}

void ImportProgress::reset() {
  done.store(false);
  cancel.store(false);
  parsed.store(0);
  total.store(0);
  phase.store(0);
  downloaded.store(0);
  dl_total.store(0);
  result.lock()->reset();
  error.lock()->reset();
}

void ImportProgress::finish() {
  phase.store(0);
  done.store(true);
  running.store(false);
}

void SacJobProgress::reset() {
  done.store(false);
  cancel.store(false);
  parsed.store(0);
  total.store(0);
  result.lock()->reset();
  error.lock()->reset();
}

void SacJobProgress::finish() {
  done.store(true);
  running.store(false);
}

void SacJobProgress::store_result(json r) {
  auto shared = std::make_shared<const json>(std::move(r));
  *result.lock() = std::move(shared);
}

void PuzzleImportProgress::reset() {
  done.store(false);
  cancel.store(false);
  parsed.store(0);
  total.store(0);
  result.lock()->reset();
  error.lock()->reset();
}

void PuzzleImportProgress::finish() {
  done.store(true);
  running.store(false);
}

// The pollers read each atomic once (`running` before `done`), then copy the
// result under its lock and the error under its own; the answer may mix
// values from just before and just after a store of the job.
json import_progress_json(ImportProgress& p) {
  const bool running = p.running.load();
  const bool done = p.done.load();
  const uint64_t parsed = p.parsed.load();
  const uint64_t total = p.total.load();
  const uint8_t phase = p.phase.load();
  const uint64_t downloaded = p.downloaded.load();
  const uint64_t dl_total = p.dl_total.load();
  const std::optional<ImportResult> result = *p.result.lock();
  const std::optional<std::string> error = *p.error.lock();
  return {{"dl_total", dl_total},
          {"done", done},
          {"downloaded", downloaded},
          {"error", text_or_null(error)},
          {"parsed", parsed},
          {"phase", phase == 1 ? "downloading" : phase == 2 ? "importing" : "idle"},
          {"result", result ? to_json(*result) : json(nullptr)},
          {"running", running},
          {"total", total}};
}

json job_progress_json(SacJobProgress& p) {
  const bool running = p.running.load();
  const bool done = p.done.load();
  const uint64_t parsed = p.parsed.load();
  const uint64_t total = p.total.load();
  const std::shared_ptr<const json> result = *p.result.lock();
  const std::optional<std::string> error = *p.error.lock();
  return {{"done", done},
          {"error", text_or_null(error)},
          {"parsed", parsed},
          {"result", result ? *result : json(nullptr)},
          {"running", running},
          {"total", total}};
}

json puzzle_progress_json(PuzzleImportProgress& p) {
  const bool running = p.running.load();
  const bool done = p.done.load();
  const uint64_t parsed = p.parsed.load();
  const uint64_t total = p.total.load();
  const std::optional<PuzzleImportResult> result = *p.result.lock();
  const std::optional<std::string> error = *p.error.lock();
  return {{"done", done},
          {"error", text_or_null(error)},
          {"parsed", parsed},
          {"result", result ? to_json(*result) : json(nullptr)},
          {"running", running},
          {"total", total}};
}

}  // namespace server
