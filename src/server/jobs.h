// The protocol every background job follows, whichever route or command
// starts it:
//   1. claim_job: one atomic swap of the record's `running` to true; when it
//      was already true the start fails with the slot's refusal and nothing
//      else changes.
//   2. The starter resets the record (`reset`) and checks its input. A
//      start refused after the swap drops its JobClaim, which sets
//      `running` back to false: a refused start leaves the slot free.
//   3. spawn_job: the job runs as a detached task on the runtime's workers
//      (posted: none of it runs on the starter's thread before spawn_job
//      returns),
//      holding a counted reference to the AppState; its blocking work goes
//      to the blocking pool (runtime::run_blocking). Nothing waits for it.
//   4. The task stores exactly one of `result` (success, a cancelled run
//      included) or `error` (a failure, or a panic anywhere in the job: its
//      description), then calls the record's finish() last.
// A cancel only sets the record's `cancel` flag; the job reads it at its
// own points and ends through its normal path, so `running` stays true
// (and a new start is refused) until the job's own finish().
// A job spawned once the program is ending (AppState::end_work came between
// its start's reset and its spawn) starts cancelled: the reset must not
// undo the program's cancel.
// A job that works on a database holds it as a JobDb (DbManager::job_db or
// AppState::active_for_job, taken under `dbs`) for as long as it works on
// it: while any job holds the main database, emptying and archiving it are
// refused.
//
// Thread contract: claim_job, spawn_job and the cancel flag may be used
// from any thread; a JobClaim is used by one thread at a time.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "server/app_state.h"

namespace server {

// The refusals of a start while the slot's job runs.
inline constexpr std::string_view kImportRunning = "er loopt al een import";
inline constexpr std::string_view kPuzzleImportRunning = "er loopt al een puzzel-import";
inline constexpr std::string_view kScanRunning = "er loopt al een scan";
inline constexpr std::string_view kEvalRunning = "er loopt al een evaluatie";
inline constexpr std::string_view kReclassRunning = "er loopt al een openingsherkenning";
inline constexpr std::string_view kDownloadRunning = "er loopt al een download";

// The text stored as a job's error when the job panicked.
std::string job_failure_text(std::string_view what);

// A won start guard. Dropped unspent (a start refused after the swap), it
// sets `running` back to false; spawn_job takes it over.
template <class Record>
class JobClaim {
 public:
  JobClaim(JobClaim&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  JobClaim& operator=(JobClaim&&) = delete;
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;
  ~JobClaim() {
    if (record_) record_->running.store(false);
  }

  Record& record() const { return *record_; }
  // Hands the slot over to a job that will call finish().
  Record* take() { return std::exchange(record_, nullptr); }

 private:
  template <class R>
  friend Result<JobClaim<R>> claim_job(R& record, std::string_view refusal);
  explicit JobClaim(Record* record) : record_(record) {}
  Record* record_;
};

template <class Record>
Result<JobClaim<Record>> claim_job(Record& record, std::string_view refusal) {
  if (record.running.exchange(true)) return base::fail(std::string(refusal));
  return JobClaim<Record>(&record);
}

// Two jobs that must never run at once (a puzzle import and a download that
// replaces the puzzle database under it): each starter claims its own slot
// first, then reads the other's `running` and drops its own claim when the
// other job runs. The claim's swap and the read are sequentially consistent
// atomics, so of two starters racing, at least one sees the other's flag:
// never both run (both may be refused; a retry then gets through).

// Keeps `claim` while `other`'s job is not running; otherwise drops it (its
// slot is free again) and fails with `refusal`.
template <class Own, class Other>
Result<JobClaim<Own>> keep_apart(JobClaim<Own> claim, const Other& other, std::string_view refusal) {
  if (other.running.load()) return base::fail(std::string(refusal));
  return claim;
}

// claim_job on `own`, then keep_apart from `other`.
template <class Own, class Other>
Result<JobClaim<Own>> claim_job_apart(Own& own, std::string_view own_refusal, const Other& other,
                                      std::string_view other_refusal) {
  auto claim = claim_job(own, own_refusal);
  if (!claim) return claim;
  return keep_apart(*std::move(claim), other, other_refusal);
}

// For the download start, once it holds its claim on `sync_dl` and has read
// its artifact: a download of "puzzles" gives up its claim and fails with
// "er loopt al een puzzel-import" while a puzzle import runs, because its
// swap would replace the file the import is writing to. Other artifacts
// keep the claim.
Result<JobClaim<SacJobProgress>> keep_download_apart(JobClaim<SacJobProgress> claim, const AppState& state,
                                                     std::string_view artifact);

namespace detail {

// Stores exactly one outcome. A poisoned lock leaves nothing to store
// into; the record is finished all the same.
template <class Record>
void settle(Record& record, std::optional<Result<typename Record::Outcome>>& outcome, std::string& crash) {
  try {
    if (outcome && *outcome) {
      record.store_result(std::move(**outcome));
      return;
    }
    record.store_error(outcome ? std::move(outcome->error()) : std::move(crash));
    return;
  } catch (const std::exception& e) {
    crash = job_failure_text(e.what());
  }
  try {
    record.store_error(std::move(crash));
  } catch (...) {
  }
}

template <class Record, class Work>
runtime::Task<void> run_job(Shared state, Record* record, Work work) {
  std::optional<Result<typename Record::Outcome>> outcome;
  std::string crash;
  try {
    outcome.emplace(co_await work());
  } catch (const std::exception& e) {
    crash = job_failure_text(e.what());
  } catch (...) {
    crash = job_failure_text("unknown exception");
  }
  settle(*record, outcome, crash);
  record->finish();
  state->jobs.end();
}

}  // namespace detail

// Starts `work` (a callable returning runtime::Task<Result<Outcome>>) as the
// claimed slot's job, on the state's executor, and returns at once.
// The task is posted, never run inline: co_spawn alone would run the job up
// to its first suspension on the starter's own thread when that is a
// worker, so a job that first waits for a lock would hold up the start's
// answer.
// Sets the record's cancel flag when the program is ending. Called after
// the start's reset: of the two, a concurrent end_work (`ending`, then
// `cancel`) and this (reset, then `ending` read), one sees the other.
template <class Record>
void cancel_if_ending(const AppState& state, Record& record) {
  if (state.ending.load()) record.cancel.store(true);
}

template <class Record, class Work>
void spawn_job(const Shared& state, JobClaim<Record> claim, Work work) {
  Record* record = claim.take();
  cancel_if_ending(*state, *record);
  state->jobs.begin();
  boost::asio::post(state->executor, [state, record, work = std::move(work)]() mutable {
    boost::asio::co_spawn(state->executor, detail::run_job(state, record, std::move(work)), boost::asio::detached);
  });
}

// The opening reclassification of the database that is active when the
// task begins; `reclass` counts games examined and games to examine, and
// ends with {"cancelled", "classified", "total"} or the store's error. The
// caller has claimed and reset `reclass`.
void spawn_reclassify_job(const Shared& state, JobClaim<SacJobProgress> claim);

}  // namespace server
