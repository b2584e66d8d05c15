// The command api: one HTTP-like request of the page (method, path with an
// optional query, optional JSON body) carried to the router. The slot's
// lock is held only to take a counted reference to the shared state; the
// router then works on that state, which stays alive for the request even
// when the slot is emptied or refilled meanwhile.
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "server/router.h"

namespace app::commands {

runtime::Task<void> api(App& app, CommandCall call) {
  std::string method, path;
  std::optional<nlohmann::json> body;
  {
    const Args args("api", call.args);
    auto m = args.text("method");
    if (!m) co_return call.resolver.fail(std::move(m).error());
    auto p = args.text("path");
    if (!p) co_return call.resolver.fail(std::move(p).error());
    method = *std::move(m);
    path = *std::move(p);
    body = args.optional_value("body");
  }
  server::Shared state = app.slot()->get();
  if (!state) co_return call.resolver.fail("db gesloten");
  auto answer = co_await server::dispatch(std::move(state), std::move(method), std::move(path), std::move(body));
  if (!answer) co_return call.resolver.fail(std::move(answer).error());
  call.resolver.reply(answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

runtime::Task<void> not_wired_yet(App&, Command command, CommandCall call) {
  // Arguments as the command table gives them, so a page that sends the
  // wrong ones learns it now, as it will once the body is there.
  std::string_view name;
  ArgResult<void> read;
  {
    switch (command) {
      case Command::import_pgn: {
        const Args a("import_pgn", call.args);
        name = "import_pgn";
        if (auto r = a.text("pgn"); !r) read = base::fail(r.error());
        else if (auto d = a.optional_text("db"); !d) read = base::fail(d.error());
        else if (auto c = a.boolean("create"); !c) read = base::fail(c.error());
        else if (auto b = a.optional_boolean("book"); !b) read = base::fail(b.error());
        break;
      }
      case Command::import_file: {
        const Args a("import_file", call.args);
        name = "import_file";
        if (auto r = a.text("path"); !r) read = base::fail(r.error());
        else if (auto d = a.optional_text("db"); !d) read = base::fail(d.error());
        else if (auto c = a.boolean("create"); !c) read = base::fail(c.error());
        else if (auto b = a.boolean("book"); !b) read = base::fail(b.error());
        break;
      }
      default: {
        // preview_pgn_file, import_puzzles_file, list_pgn_files, open_database: one path.
        name = command == Command::preview_pgn_file      ? "preview_pgn_file"
               : command == Command::import_puzzles_file ? "import_puzzles_file"
               : command == Command::list_pgn_files      ? "list_pgn_files"
                                                         : "open_database";
        const Args a(name, call.args);
        if (auto r = a.text("path"); !r) read = base::fail(r.error());
        break;
      }
    }
  }
  if (!read) co_return call.resolver.fail(std::move(read).error());
  call.resolver.fail("opdracht " + std::string(name) + " is nog niet beschikbaar");
}

}  // namespace app::commands
