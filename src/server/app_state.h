// The `server` module, on `store`, `engine`, `eval`, `tutor`, `net` and
// `runtime`, is a running program's state and what acts on it: the open
// databases (through `store::Db` only), the database manager, the jobs and
// their progress, the services, and the routes that answer the page. It knows
// no window and no transport: requests reach it as values, from `app`. This
// header is its front.
//
// AppState: the one record through which every command, route and
// background job reaches the open databases, the job progress records, the
// engines and the rest of a running program's state. It is built once per
// successful open of a main database and shared by counted reference
// (Shared); it lives as long as its last holder, so a job started on it
// keeps it (and its databases) alive after the program has moved on to
// another state.
//
// Thread contract: every field may be reached from any thread at once
// through its own guard:
// - `dbs` is a plain mutex (Locked), held for one manager call at a time,
//   file operations and database opens included; never across a co_await.
// - the job records are atomics plus short locks (progress.h);
// - `start_cache` has a lock of its own, held only to copy, fill or clear;
// - `engines` is an asynchronous lock (tasks suspend, threads never block),
//   held only to read or change the list and the active engine, never
//   across an engine start; `engine_starts` gives engine starts their turns
//   (server/engine_start.h) and is taken before `engines`, never after.
// Lock order: nobody takes `start_cache` while holding `dbs`; a caller that
// clears the cache after a manager call releases `dbs` first.
// A panic while `dbs` or `start_cache` is held poisons it: every later
// taker panics in turn, ending its own task.
//
// The program's end (end_work, then the last reference dropped): every job
// is cancelled through its own cancel flag, with `ending` set before, so
// that a job can tell the program's end from the user's cancel; the jobs and
// streams end by their own paths and let go of the state, and the last one
// to go closes its databases. `end_notice` goes last of all, after the
// databases have closed: whoever must know when that has happened (the
// program's close, app/app.h) puts a value there whose destruction says so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "engine/engine_list.h"
#include "runtime/async_mutex.h"
#include "server/db_manager.h"
#include "net/http_client.h"
#include "server/locked.h"
#include "server/open_status.h"
#include "server/progress.h"

namespace server {

// The cached explorer answer for the start position of the active
// database. A fill computed before a clear is dropped: the answer may
// describe another database or games since deleted. Every lookup hands out
// the generation that a fill computed afterwards must quote.
class StartCache {
 public:
  struct Lookup {
    std::shared_ptr<const nlohmann::json> answer;  // null when empty
    uint64_t generation = 0;
  };

  Lookup lookup();
  // Stores the answer unless a clear came after `generation` was handed
  // out; true when stored. A later fill of the same generation replaces an
  // earlier one.
  bool fill(uint64_t generation, nlohmann::json answer);
  void clear();

 private:
  struct State {
    std::shared_ptr<const nlohmann::json> answer;
    uint64_t generation = 0;
  };
  Locked<State> state_;
};

// Counts the job tasks that have been started and not yet ended, so a
// program (or a tool) can wait for them before it ends.
class JobTasks {
 public:
  void begin();
  void end();
  std::size_t live() const;
  // Blocks the calling thread until no job task runs, at most `limit`;
  // false when the time ran out. Never call it on a runtime worker.
  bool wait_idle(std::chrono::steady_clock::duration limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t live_ = 0;
};

struct AppState {
  AppState(DbManager manager, engine::EngineState engine_state, std::filesystem::path nets,
           runtime::Executor job_executor);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // First, so destroyed last: after `dbs` and everything else. Set before
  // the state is shared, never changed afterwards.
  std::shared_ptr<void> end_notice;
  Locked<DbManager> dbs;
  ImportProgress import;
  PuzzleImportProgress puzzle_import;
  SacJobProgress sac_scan;
  SacJobProgress sac_eval;
  SacJobProgress reclass;
  SacJobProgress sync_dl;  // counters: compressed bytes downloaded and expected
  StartCache start_cache;
  runtime::AsyncMutex<engine::EngineState> engines;
  // Held for the whole of one engine start (its value is only the turn).
  runtime::AsyncMutex<std::monostate> engine_starts;
  std::filesystem::path nets_dir;
  DbOpenStatus db_open;
  // Where job tasks run: the asynchronous runtime's workers.
  runtime::Executor executor;
  JobTasks jobs;
  // The settings of every web request that routes and jobs send (address
  // and Chess.com imports, the database download, the page scan). Set
  // before the state is shared (tests trust their own authority here);
  // read-only afterwards, so it is read without a lock.
  net::HttpClient http;
  // Set once, by end_work, when the program ends; never cleared. A job
  // cancelled then keeps everything it did (an import into a new target
  // keeps its committed batches, which a cancel by the user would discard),
  // and work that has no cancel flag of its own may read it as one.
  std::atomic<bool> ending{false};

  // For the program's end: sets `ending`, then every job's cancel flag.
  // Returns at once; each job ends by its own path, at its own next look at
  // the flag.
  void end_work();

  // Each of these takes `dbs` only to copy.
  std::shared_ptr<store::Db> db();
  // The puzzle database, never the active collection.
  std::shared_ptr<store::Db> puzzles_db();
  std::string active_name();
  // The active database for a job, marked as in use while the job holds it.
  JobDb active_for_job();
};

using Shared = std::shared_ptr<AppState>;

// A state for a freshly opened manager: idle job records, empty start
// cache, the given engine state with no engine running, ready open status.
Shared make_app_state(DbManager manager, engine::EngineState engine_state, std::filesystem::path nets_dir,
                      runtime::Executor executor);

}  // namespace server
