// The database-open worker and the listing of the engine shipped with the
// program. The worker runs on a thread of its own so the window stays
// responsive while a main database that was not closed cleanly is repaired;
// the load screen follows the repair through the open status.
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/internal.h"
#include "base/unicode.h"
#include "server/db_manager.h"

namespace app {

namespace fs = std::filesystem;

namespace {

bool counts_as_listed_stockfish(const engine::EngineConfig& c) {
  auto mentions = [](std::string_view text) {
    return base::is_valid_utf8(text) && base::to_lower(text).find("stockfish") != std::string::npos;
  };
  const std::string stem = fs::path(c.path).stem().native();
  if (!mentions(c.name) && !mentions(stem)) return false;
  std::error_code ec;
  return fs::exists(c.path, ec);
}

}  // namespace

std::string open_failure_message(const server::OpenFailure& failure) {
  std::string message =
      fmt::format("Database kan niet geopend worden:\n{}\n{}", base::utf8_lossy(failure.file.native()), failure.text);
  // Only a lock held elsewhere points at another running program; a file
  // that is no database or a missing folder has nothing to do with one.
  if (failure.held) message += "\n\nDraait er al een andere instantie van Marolin of marolin-server?";
  return message;
}

void ensure_bundled_stockfish(const Host& host, const fs::path& engines_path) {
  if (!host.resource_dir) return;
  const std::optional<fs::path> resources = host.resource_dir();
  if (!resources) return;
  const fs::path shipped = *resources / "engines" / "stockfish";
  std::error_code ec;
  if (!fs::is_regular_file(shipped, ec)) return;

  const auto st = fs::status(shipped, ec);
  if (!ec) {
    constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((st.permissions() & any_exec) == fs::perms::none) {
      fs::permissions(shipped, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    }
  }

  const std::string path_text = base::utf8_lossy(shipped.native());
  engine::EngineState state{engine::load_engine_configs(engines_path), engines_path, std::nullopt};
  for (const auto& c : state.configs)
    if (c.path == path_text) return;
  for (const auto& c : state.configs)
    if (counts_as_listed_stockfish(c)) return;
  state.configs.push_back(engine::EngineConfig{"Stockfish", path_text, {}});
  engine::save_engine_configs(state);
}

void open_database_worker(WorkerInput in) {
  auto report = [status = in.status](double fraction) { status->set_progress(fraction); };
  auto manager = server::DbManager::open_main_with_progress(in.db_path, in.collections_path, report);
  if (!manager) {
    const std::string& text = manager.error().text;
    std::fprintf(stderr, "marolin: database open mislukt: %s\n", text.c_str());
    std::fflush(stderr);
    if (in.host.message_dialog) in.host.message_dialog(open_failure_message(manager.error()), "Marolin — fout bij openen");
    in.status->set_error(text);
    if (in.host.exit_now) in.host.exit_now(1);
    return;
  }
  ensure_bundled_stockfish(in.host, in.engines_path);
  engine::EngineState engines{engine::load_engine_configs(in.engines_path), in.engines_path, std::nullopt,
                              in.engine_timeouts};
  auto state = server::make_app_state(*std::move(manager), std::move(engines), in.nets_dir, in.executor);
  in.slot->put(std::move(state));
  // Only now: readiness is never visible before the slot is filled.
  in.status->set_ready();
}

}  // namespace app
