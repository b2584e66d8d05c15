// The command import_puzzles_file: the desktop's start of a puzzle
// collection import from a file the user chose. The server's start does the
// checks and the job; the command only carries the path there and back.
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "server/puzzle_import.h"

namespace app::commands {

runtime::Task<void> import_puzzles_file(App& app, CommandCall call) {
  std::string path;
  {
    const Args args("import_puzzles_file", call.args);
    auto p = args.text("path");
    if (!p) co_return call.resolver.fail(std::move(p).error());
    path = *std::move(p);
  }
  // An empty slot is answered by the start itself ("db gesloten").
  auto start = server::start_puzzle_import(app.slot()->get(), std::move(path));
  auto started = co_await std::move(start);
  if (!started) co_return call.resolver.fail(std::move(started).error());
  call.resolver.reply(started->dump());
}

}  // namespace app::commands
