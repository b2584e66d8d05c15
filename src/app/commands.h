// The command table: the eighteen names the page may call and their bodies.
// Internal to the app module; callers go through App::handle.
#pragma once

#include <optional>
#include <string_view>

#include "app/app.h"
#include "engine/analysis.h"

namespace app {

enum class Command {
  api,
  db_status,
  eval_channel,
  stop_eval,
  import_pgn,
  import_file,
  preview_pgn_file,
  take_pending_pgn,
  import_puzzles_file,
  list_pgn_files,
  open_database,
  open_url,
  download_net_channel,
  install_engine_channel,
  save_gemini_key,
  gemini_key_status,
  recognize_scoresheet,
  revalidate_scoresheet,
};

// The command of exactly that name (bytes, letter case counts), or none.
std::optional<Command> find_command(std::string_view name);
bool is_synchronous(Command command);

namespace commands {

// Synchronous bodies: read their arguments and answer before returning.
void db_status(App& app, CommandCall& call);
void take_pending_pgn(App& app, CommandCall& call);
void open_url(App& app, CommandCall& call);
void save_gemini_key(App& app, CommandCall& call);
void gemini_key_status(App& app, CommandCall& call);
void revalidate_scoresheet(App& app, CommandCall& call);

// Asynchronous bodies: run as tasks on the runtime's workers.
runtime::Task<void> api(App& app, CommandCall call);
runtime::Task<void> import_puzzles_file(App& app, CommandCall call);
// `ticket`: taken when the command arrived, so that exactly the stop_eval
// calls that arrived after it end its stream.
runtime::Task<void> eval_channel(App& app, CommandCall call, engine::AnalysisStops::Ticket ticket);
runtime::Task<void> stop_eval(App& app, CommandCall call);
runtime::Task<void> download_net_channel(App& app, CommandCall call);
runtime::Task<void> install_engine_channel(App& app, CommandCall call);
runtime::Task<void> import_pgn(App& app, CommandCall call);
runtime::Task<void> import_file(App& app, CommandCall call);
runtime::Task<void> preview_pgn_file(App& app, CommandCall call);
runtime::Task<void> list_pgn_files(App& app, CommandCall call);
runtime::Task<void> open_database(App& app, CommandCall call);
runtime::Task<void> recognize_scoresheet(App& app, CommandCall call);

}  // namespace commands

}  // namespace app
