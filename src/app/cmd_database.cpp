// The command open_database: the running program moves to another main
// database file. The new set (main database, its puzzle database, the
// collections and books beside it) is opened on the blocking pool while
// every command goes on working on the current one; only a successful open
// becomes the choice of the next start and replaces the shared state.
//
// selected_db is written after the open, through a synced temporary file
// renamed into place: a pick that cannot be opened (a locked file, not a
// store) never becomes the file the next start insists on, and a crash
// mid-write never leaves a truncated path behind.
//
// The slot is swapped under its lock, but the previous state is released
// after unlocking (AppStateSlot::put): closing its databases can take a
// while, and other commands must not wait for it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "engine/engine_list.h"
#include "server/app_state.h"
#include "server/db_manager.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::strerror(err); }

// Replaces `target` with `text` whole: a temporary file beside it, synced,
// renamed over it, and the folder synced so the rename itself survives.
server::Result<void> write_whole(const fs::path& target, const std::string& text) {
  std::string temp = (target.parent_path() / (target.filename().native() + ".tmp-XXXXXX")).native();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::fail(system_text(errno));
  int failed = 0;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0 && failed == 0) {
    const ssize_t put = ::write(fd, data, left);
    if (put < 0) {
      if (errno != EINTR) failed = errno;
      continue;
    }
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failed = errno;
  if (failed != 0) {
    ::unlink(temp.c_str());
    return base::fail(system_text(failed));
  }
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // best effort: the file itself is already complete
    ::close(dir);
  }
  return {};
}

// The new database set, opened on the blocking pool. Held by a pointer
// because the pool hands results back through a default-made slot, which a
// manager does not have. A failed task is a failure with its text.
runtime::Task<server::Result<std::shared_ptr<server::DbManager>>> open_set(fs::path main, fs::path collections) {
  using Opened = server::Result<std::shared_ptr<server::DbManager>>;
  auto work = [&main, &collections]() -> Opened {
    auto m = server::DbManager::open_main(main, collections);
    if (!m) return base::fail(std::move(m).error());
    return std::make_shared<server::DbManager>(*std::move(m));
  };
  try {
    co_return co_await runtime::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return Opened(base::fail(std::string(e.what())));
  }
}

}  // namespace

namespace commands {

runtime::Task<void> open_database(App& app, CommandCall call) {
  std::string path;
  {
    const Args a("open_database", call.args);
    auto p = a.text("path");
    if (!p) co_return call.resolver.fail(std::move(p).error());
    path = *std::move(p);
  }
  const AppPaths paths = app.paths();
  const fs::path main = path;
  const fs::path collections = collections_path_for(main);
  // The program's close, should it come while the files open, waits for
  // the state they become as for any other.
  std::shared_ptr<void> expected = app.slot()->expect_state();

  std::error_code ec;
  fs::create_directories(paths.data_dir, ec);
  if (ec) co_return call.resolver.fail(ec.message());

  auto opened = open_set(main, collections);
  server::Result<std::shared_ptr<server::DbManager>> manager = co_await std::move(opened);
  if (!manager) co_return call.resolver.fail(std::move(manager).error());

  // A failure here closes the new set before answering (so the file can be
  // picked again at once) and keeps the current state and the previous choice.
  if (auto written = write_whole(paths.data_dir / "selected_db", path); !written) {
    manager->reset();
    co_return call.resolver.fail(std::move(written).error());
  }

  engine::EngineState engines{engine::load_engine_configs(paths.engines_path), paths.engines_path, std::nullopt,
                              app.options().engine_timeouts};
  auto state = server::make_app_state(std::move(**manager), std::move(engines), paths.nets_dir,
                                      app.runtime().executor());
  state->end_notice = std::move(expected);
  app.slot()->put(std::move(state));
  nlohmann::ordered_json answer{{"ok", true}, {"path", path}};
  call.resolver.reply(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace commands

}  // namespace app
