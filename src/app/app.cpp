// The running program: its start, the managed values, the resolver, the end
// of the open worker and the program's close.
#include "app/app.h"

#include <thread>

#include "app/internal.h"
#include "server/db_manager.h"

namespace app {

class AppStateSlot::EndNotice {
 public:
  explicit EndNotice(std::shared_ptr<Ends> ends) : ends_(std::move(ends)) {
    std::lock_guard lock(ends_->mutex);
    ++ends_->live;
  }
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() {
    {
      std::lock_guard lock(ends_->mutex);
      --ends_->live;
    }
    ends_->ended.notify_all();
  }

 private:
  std::shared_ptr<Ends> ends_;
};

AppStateSlot::AppStateSlot() : ends_(std::make_shared<Ends>()) {}

server::Shared AppStateSlot::get() { return contents_.lock()->state; }

std::shared_ptr<void> AppStateSlot::expect_state() { return std::make_shared<EndNotice>(ends_); }

void AppStateSlot::put(server::Shared state) {
  // Followed from here until its end; a state made for the slot may carry
  // its notice already.
  if (state && !state->end_notice) state->end_notice = expect_state();
  server::Shared old;
  {
    auto slot = contents_.lock();
    if (state) {
      std::erase_if(slot->given, [](const std::weak_ptr<server::AppState>& s) { return s.expired(); });
      slot->given.emplace_back(state);
    }
    if (slot->flushed) old = std::move(state);
    else old = std::exchange(slot->state, std::move(state));
  }
  // `old` (not expected to exist, or refused by a flushed slot) goes here,
  // outside the lock.
}

void AppStateSlot::flush() {
  auto slot = contents_.lock();
  slot->flushed = true;
  slot->state.reset();  // the last reference closes the databases, under the lock
}

std::vector<server::Shared> AppStateSlot::live() {
  std::vector<server::Shared> out;
  auto slot = contents_.lock();
  for (const auto& given : slot->given)
    if (server::Shared s = given.lock()) out.push_back(std::move(s));
  return out;
}

bool AppStateSlot::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(ends_->mutex);
  return ends_->ended.wait_until(lock, deadline, [&] { return ends_->live == 0; });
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

bool App::close_for_exit() {
  using Clock = std::chrono::steady_clock;
  flush_db_before_exit();
  {
    // Released before the wait: these references must not keep a state.
    std::vector<server::Shared> live = slot_->live();
    for (const server::Shared& state : live) state->end_work();
  }
  analysis_stops_->stop_all();
  bool ended = slot_->wait_ended(Clock::now() + options_.close_limits.engine_work);
  end_engines();
  if (!ended) ended = slot_->wait_ended(Clock::now() + options_.close_limits.writes);
  return ended;
}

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
