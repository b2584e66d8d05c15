// The running program: its start, the managed values, the resolver and the
// end of the open worker.
#include "app/app.h"

#include <thread>

#include "app/internal.h"
#include "server/db_manager.h"

namespace app {

server::Shared AppStateSlot::get() { return *state_.lock(); }

void AppStateSlot::put(server::Shared state) {
  server::Shared old;
  {
    auto slot = state_.lock();
    old = std::exchange(*slot, std::move(state));
  }
  // `old` (not expected to exist) goes here, outside the lock.
}

void AppStateSlot::flush() {
  auto slot = state_.lock();
  slot->reset();  // the last reference closes the databases, under the lock
}

Resolver::~Resolver() {
  if (answer_) std::exchange(answer_, nullptr)(false, "opdracht afgebroken door een interne fout");
}

void Resolver::reply(std::string json) {
  if (answer_) std::exchange(answer_, nullptr)(true, std::move(json));
}

void Resolver::fail(std::string text) {
  if (answer_) std::exchange(answer_, nullptr)(false, std::move(text));
}

Upload& Upload::operator=(Upload&& other) noexcept {
  if (this != &other) {
    if (file_) server::remove_owned(*file_);
    file_ = std::exchange(other.file_, std::nullopt);
  }
  return *this;
}

Upload::~Upload() {
  if (file_) server::remove_owned(*file_);
}

std::string command_not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

App::App(StartPlan plan, Host host, AppOptions options)
    : runtime_(std::make_unique<runtime::Runtime>(options.runtime_workers)),
      analysis_stops_(std::make_unique<engine::AnalysisStops>(runtime_->executor())),
      paths_(std::move(plan.paths)),
      status_(std::make_shared<server::DbOpenStatus>()),
      slot_(std::make_shared<AppStateSlot>()),
      db_path_(std::move(plan.db_path)),
      collections_path_(std::move(plan.collections_path)),
      host_(std::move(host)),
      options_(std::move(options)) {
  pending_.set(std::move(plan.pending_pgn));
}

std::unique_ptr<App> App::start(const std::vector<std::string>& args, Host host, AppOptions options) {
  return start(plan_start(args, server::home_base()), std::move(host), std::move(options));
}

std::unique_ptr<App> App::start(StartPlan plan, Host host, AppOptions options) {
  runtime::ignore_sigpipe();
  // A process killed mid-import leaves its copy of the games in the
  // temporary folder; nothing but a later start would ever remove it.
  server::remove_dead_temporaries();
  std::unique_ptr<App> app(new App(std::move(plan), std::move(host), std::move(options)));

  WorkerInput input{app->host_,
                    app->db_path_,
                    app->collections_path_,
                    app->paths_.engines_path,
                    app->paths_.nets_dir,
                    app->status_,
                    app->slot_,
                    app->runtime_->executor(),
                    app->options_.engine_timeouts};
  // Detached: nobody joins it. The App waits for its end only when it is
  // itself destroyed (a tool or a test), since the runtime must outlive it.
  std::thread([input = std::move(input), done = app->worker_done_]() mutable {
    open_database_worker(std::move(input));
    {
      std::lock_guard lock(done->mutex);
      done->done = true;
    }
    done->cv.notify_all();
  }).detach();
  return app;
}

void App::end_engines() { engine::end_engine_processes(); }

void App::wait_for_open_worker() {
  std::unique_lock lock(worker_done_->mutex);
  worker_done_->cv.wait(lock, [&] { return worker_done_->done; });
}

App::~App() {
  wait_for_open_worker();
  flush_db_before_exit();
  analysis_stops_.reset();  // a stream still waiting on it ends
  runtime_.reset();
}

}  // namespace app
