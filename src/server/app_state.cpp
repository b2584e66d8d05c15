// Building the shared state; its accessors, the end of its work, the start
// cache and the count of running job tasks.
#include "server/app_state.h"

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace server {

// job_executor is copied into engines and engine_starts and moved only into executor, which is
// declared after both; initialisation follows declaration order.
AppState::AppState(DbManager manager, engine::EngineState engine_state, std::filesystem::path nets,
                   runtime::Executor job_executor)
    : dbs(std::move(manager)),
      engines(job_executor, std::move(engine_state)),
      engine_starts(job_executor),
      nets_dir(std::move(nets)),
      db_open(DbOpenStatus::ready_status()),
      executor(std::move(job_executor)) {}

Shared make_app_state(DbManager manager, engine::EngineState engine_state, std::filesystem::path nets_dir,
                      runtime::Executor executor) {
  return std::make_shared<AppState>(std::move(manager), std::move(engine_state), std::move(nets_dir),
                                    std::move(executor));
}

// The handles are handed out sound where they can be: one whose write
// failed is opened afresh first (DbManager::reopen_failed).
std::shared_ptr<store::Db> AppState::db() {
  // One lock spans the reopening and the copy, so no other thread can switch the active database
  // in between.
  auto manager = dbs.lock();
  manager->reopen_failed();
  return manager->active();
}

std::shared_ptr<store::Db> AppState::puzzles_db() {
  auto manager = dbs.lock();
  manager->reopen_failed();
  return manager->puzzles();
}

std::string AppState::active_name() { return dbs.lock()->active_name(); }

JobDb AppState::active_for_job() {
  auto manager = dbs.lock();
  manager->reopen_failed();
  return manager->active_for_job();
}

void AppState::end_work() {
  ending.store(true);
  import.cancel.store(true);
  puzzle_import.cancel.store(true);
  sac_scan.cancel.store(true);
  sac_eval.cancel.store(true);
  reclass.cancel.store(true);
  sync_dl.cancel.store(true);
}

StartCache::Lookup StartCache::lookup() {
  auto s = state_.lock();
  return Lookup{s->answer, s->generation};
}

bool StartCache::fill(uint64_t generation, nlohmann::json answer) {
  auto value = std::make_shared<const nlohmann::json>(std::move(answer));
  auto s = state_.lock();
  // With generation 4 handed out, a clear makes it 5 and a fill quoting 4 is refused.
  if (s->generation != generation) return false;
  s->answer = std::move(value);
  return true;
}

void StartCache::clear() {
  std::shared_ptr<const nlohmann::json> old;  // freed after the lock is released
  // Declared after old, so it is destroyed first and the lock is gone when the answer is freed.
  auto s = state_.lock();
  old = std::move(s->answer);
  // Counts up even when the cache is empty, so a fill still being computed is dropped too.
  ++s->generation;
}

void JobTasks::begin() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void JobTasks::end() {
  {
    std::lock_guard lock(mutex_);
    // Needs an earlier begin: the count is unsigned and would wrap below zero, and wait_idle would
    // then run into its limit.
    --live_;
  }
  idle_.notify_all();
}

std::size_t JobTasks::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool JobTasks::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  // The count is tested before the first wait, so an idle program returns true at once; on a
  // timeout the result is that of one last test.
  return idle_.wait_for(lock, limit, [&] { return live_ == 0; });
}

}  // namespace server
