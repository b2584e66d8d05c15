// The command handler: the dispatch by name, which runs a synchronous
// command on the caller's thread and starts an asynchronous one as a task.
// Names are matched by length first, then byte for byte, so an unknown name
// costs one length test and at most two comparisons.
#include <array>

#include "app/commands.h"

namespace app {

namespace {

struct Entry {
  std::string_view name;
  Command command;
};

// Every name, grouped by length.
constexpr std::array kNames = {
    Entry{"api", Command::api},
    Entry{"open_url", Command::open_url},
    Entry{"db_status", Command::db_status},
    Entry{"stop_eval", Command::stop_eval},
    Entry{"import_pgn", Command::import_pgn},
    Entry{"import_file", Command::import_file},
    Entry{"eval_channel", Command::eval_channel},
    Entry{"open_database", Command::open_database},
    Entry{"list_pgn_files", Command::list_pgn_files},
    Entry{"save_gemini_key", Command::save_gemini_key},
    Entry{"preview_pgn_file", Command::preview_pgn_file},
    Entry{"take_pending_pgn", Command::take_pending_pgn},
    Entry{"gemini_key_status", Command::gemini_key_status},
    Entry{"import_puzzles_file", Command::import_puzzles_file},
    Entry{"download_net_channel", Command::download_net_channel},
    Entry{"recognize_scoresheet", Command::recognize_scoresheet},
    Entry{"revalidate_scoresheet", Command::revalidate_scoresheet},
    Entry{"install_engine_channel", Command::install_engine_channel},
};

// For each name length, the first entry of that length in kNames (and the
// entry after the last one); lengths that no name has point at an empty range.
constexpr std::size_t kLongest = 22;
constexpr auto kFirstOfLength = [] {
  std::array<uint8_t, kLongest + 2> first{};
  std::size_t i = 0;
  for (std::size_t len = 0; len <= kLongest + 1; ++len) {
    while (i < kNames.size() && kNames[i].name.size() < len) ++i;
    first[len] = static_cast<uint8_t>(i);
  }
  return first;
}();

}  // namespace

std::optional<Command> find_command(std::string_view name) {
  if (name.size() > kLongest) return std::nullopt;
  for (std::size_t i = kFirstOfLength[name.size()]; i < kFirstOfLength[name.size() + 1]; ++i)
    if (kNames[i].name == name) return kNames[i].command;
  return std::nullopt;
}

bool is_synchronous(Command command) {
  switch (command) {
    case Command::db_status:
    case Command::take_pending_pgn:
    case Command::open_url:
    case Command::save_gemini_key:
    case Command::gemini_key_status:
    case Command::revalidate_scoresheet: return true;
    default: return false;
  }
}

bool App::handle(CommandCall call) {
  const std::optional<Command> command = find_command(call.name);
  if (!command) {
    call.resolver.fail(command_not_found(call.name));
    return false;
  }
  // Only import_pgn takes an upload; any other command leaves none behind.
  if (*command != Command::import_pgn) call.upload = {};
  switch (*command) {
    case Command::db_status: commands::db_status(*this, call); break;
    case Command::take_pending_pgn: commands::take_pending_pgn(*this, call); break;
    case Command::open_url: commands::open_url(*this, call); break;
    case Command::save_gemini_key: commands::save_gemini_key(*this, call); break;
    case Command::gemini_key_status: commands::gemini_key_status(*this, call); break;
    case Command::revalidate_scoresheet: commands::revalidate_scoresheet(*this, call); break;

    case Command::api: runtime_->spawn(commands::api(*this, std::move(call))); break;
    case Command::import_puzzles_file:
      runtime_->spawn(commands::import_puzzles_file(*this, std::move(call)));
      break;
    // A stop ends the streams that arrived before it, whatever order their
    // tasks run in: both take their place here, in the order of arrival.
    case Command::eval_channel:
      runtime_->spawn(commands::eval_channel(*this, std::move(call), analysis_stops_->begin_stream()));
      break;
    case Command::stop_eval:
      analysis_stops_->stop_all();
      runtime_->spawn(commands::stop_eval(*this, std::move(call)));
      break;
    case Command::download_net_channel:
      runtime_->spawn(commands::download_net_channel(*this, std::move(call)));
      break;
    case Command::install_engine_channel:
      runtime_->spawn(commands::install_engine_channel(*this, std::move(call)));
      break;
    case Command::import_pgn: runtime_->spawn(commands::import_pgn(*this, std::move(call))); break;
    case Command::import_file: runtime_->spawn(commands::import_file(*this, std::move(call))); break;
    case Command::preview_pgn_file: runtime_->spawn(commands::preview_pgn_file(*this, std::move(call))); break;
    case Command::list_pgn_files: runtime_->spawn(commands::list_pgn_files(*this, std::move(call))); break;
    case Command::open_database: runtime_->spawn(commands::open_database(*this, std::move(call))); break;
    case Command::recognize_scoresheet:
      runtime_->spawn(commands::recognize_scoresheet(*this, std::move(call)));
      break;
  }
  return true;
}

}  // namespace app
