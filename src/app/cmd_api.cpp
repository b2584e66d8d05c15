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

runtime::Task<void> not_wired_yet(App&, Command, CommandCall call) {
  // Arguments as the command table gives them, so a page that sends the
  // wrong ones learns it now, as it will once the body is there.
  std::string_view name;
  ArgResult<void> read;
  {
    // Only recognize_scoresheet is left without a body.
    name = "recognize_scoresheet";
    const Args a("recognize_scoresheet", call.args);
    if (auto r = a.text("imageBase64"); !r) read = base::fail(r.error());
    else if (auto m = a.text("mimeType"); !m) read = base::fail(m.error());
    else if (auto s = a.optional_text("serverUrl"); !s) read = base::fail(s.error());
    else if (auto g = a.optional_boolean("guided"); !g) read = base::fail(g.error());
    else if (auto f = a.optional_boolean("refineAll"); !f) read = base::fail(f.error());
  }
  if (!read) co_return call.resolver.fail(std::move(read).error());
  call.resolver.fail("opdracht " + std::string(name) + " is nog niet beschikbaar");
}

}  // namespace app::commands
