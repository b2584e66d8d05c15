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
  call.resolver.reply(std::move(*answer).dump());
}

}  // namespace app::commands
