// The synchronous commands that need no outside service: the open status,
// the pending PGN file and the rebuilding of a corrected score sheet.
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "recognize/game_json.h"

namespace app::commands {

void db_status(App& app, CommandCall& call) { call.resolver.reply(app.open_status()->view().to_json()); }

void take_pending_pgn(App& app, CommandCall& call) {
  const std::optional<std::string> path = app.pending().take();
  const nlohmann::json answer = path ? nlohmann::json(*path) : nlohmann::json(nullptr);
  call.resolver.reply(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void revalidate_scoresheet(App&, CommandCall& call) {
  // The body reads the argument text itself: a key given twice must be
  // refused, which a parsed copy could no longer tell.
  auto game = recognize::revalidate_scoresheet(call.args);
  if (!game) return call.resolver.fail(game.error().text());
  call.resolver.reply(*std::move(game));
}

}  // namespace app::commands
