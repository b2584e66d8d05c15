// The puzzle import's start and job.
#include "server/puzzle_import.h"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/puzzle_csv.h"

namespace server {

namespace {

PuzzleImportResult result_of(const store::PuzzleImportStats& s) {
  return PuzzleImportResult{s.puzzles, s.positions_indexed, s.skipped, s.truncated, s.cancelled};
}

// The puzzle database, marked as in use by a job while the handle lives.
JobDb puzzles_for_job(AppState& state) {
  auto manager = state.dbs.lock();
  manager->reopen_failed();
  return manager->job_db(manager->puzzles());
}

}  // namespace

runtime::Task<Result<nlohmann::json>> start_puzzle_import(Shared state, std::string path) {
  if (!state) co_return base::fail(std::string(kDbClosed));
  // A download in progress refuses the start before the reset, so the last
  // import's outcome stays in place as it does for the slot's own refusal.
  auto claim = claim_job_apart(state->puzzle_import, kPuzzleImportRunning, state->sync_dl, kDownloadRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  PuzzleImportProgress& record = claim->record();
  record.reset();

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) co_return base::fail(fmt::format("bestand bestaat niet: {}", path));

  // A file that does not count (a damaged compressed stream) still starts:
  // the import reports the damage, after storing what comes before it.
  uint64_t lines = 0;
  std::optional<std::string> counting_failed;
  try {
    auto counted = co_await runtime::run_blocking([&path] { return store::count_puzzle_csv_lines(path); });
    lines = counted.value_or(0);
  } catch (const std::exception& e) {
    counting_failed = job_failure_text(e.what());
  }
  if (counting_failed) co_return base::fail(std::move(*counting_failed));
  record.total.store(lines);

  auto copy = store::PuzzleFileCopy::make(path);
  if (!copy) co_return base::fail(std::move(copy).error());
  spawn_puzzle_import_job(state, *std::move(claim), *std::move(copy));
  co_return nlohmann::json{{"started", true}, {"total", lines}};
}

void spawn_puzzle_import_job(const Shared& state, JobClaim<PuzzleImportProgress> claim,
                             store::PuzzleFileCopy copy) {
  auto work = [state, copy = std::optional(std::move(copy))]() mutable
      -> runtime::Task<Result<PuzzleImportResult>> {
    JobDb db = puzzles_for_job(*state);
    PuzzleImportProgress& record = state->puzzle_import;
    const std::string& path = copy->path();
    std::optional<Result<store::PuzzleImportStats>> outcome;
    std::string crash;
    try {
      outcome = co_await runtime::run_blocking(
          [&] { return store::run_puzzle_import(*db, path, record.parsed, record.cancel); });
    } catch (const std::exception& e) {
      crash = job_failure_text(e.what());
    }
    // The copy goes before the record is finished: once the page reads the
    // job as ended, nothing of it is left in the temporary folder.
    copy.reset();
    // A write that failed (a full disk) has left the puzzle database
    // refusing everything until it is opened again.
    db = JobDb();
    state->dbs.lock()->reopen_failed();
    if (!outcome) co_return base::fail(std::move(crash));
    if (!*outcome) co_return base::fail(std::move(*outcome).error());
    co_return result_of(**outcome);
  };
  spawn_job(state, std::move(claim), std::move(work));
}

}  // namespace server
