// What the app module's files share among themselves; not for callers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "engine/engine.h"
#include "server/db_manager.h"

namespace app {

// What the setup step hands the database-open worker; all of it owned by
// the worker.
struct WorkerInput {
  Host host;
  std::filesystem::path db_path;
  std::filesystem::path collections_path;
  std::filesystem::path engines_path;
  std::filesystem::path nets_dir;
  std::shared_ptr<server::DbOpenStatus> status;
  std::shared_ptr<AppStateSlot> slot;
  runtime::Executor executor;  // where the shared state's tasks run
  engine::Timeouts engine_timeouts;
};

// The worker's body: opens the main database and fills the slot, or tells
// the user, records the error and asks the host to end the process.
void open_database_worker(WorkerInput in);

// The failed open as the dialog tells it: the file, the reason, and the
// question about another running program only when another program holds
// the file's lock.
std::string open_failure_message(const server::OpenFailure& failure);

}  // namespace app

namespace app {

// True for an absolute http(s) address: the only texts open_url hands on.
bool is_web_address(std::string_view url);

// One downloadable Leela network.
struct NetRow {
  std::string_view id;
  std::string_view path;  // on the network storage server
  std::string_view file;  // the name in the networks folder
  std::string_view label;
};
const NetRow* find_net(std::string_view id);

}  // namespace app

namespace app {

// The name of a book made from the file at `path` when the user gave none.
std::string default_book_name(const std::filesystem::path& path);

}  // namespace app
