// serve-check: one request through the router without a window. Opens the
// main database as the desktop program does (its collections, books and
// puzzle database beside it; engines.json and chess.nets in its folder),
// builds the shared state, dispatches the request and prints the answer as
// JSON on standard output, or the failure text on standard error with exit
// status 1. A job that the request started is waited for before the
// databases close, so its work is done when the command returns.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "command.h"
#include "engine/engine_list.h"
#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/db_manager.h"
#include "server/router.h"

namespace {

namespace fs = std::filesystem;

struct ServeArgs {
  std::string db;
  std::string method;
  std::string path;
  std::string body;
};

int run_serve(const ServeArgs& args) {
  std::optional<nlohmann::json> body;
  if (!args.body.empty()) {
    auto parsed = base::read_json(args.body);
    if (!parsed) {
      if (parsed.error().kind == base::JsonError::Kind::too_deep) fmt::print(stderr, "{}\n", parsed.error().text);
      else fmt::print(stderr, "body is not valid JSON\n");
      return 1;
    }
    body = *std::move(parsed);
  }
  const fs::path main = args.db;
  fs::path collections = main;
  collections.replace_extension("collections");
  auto manager = server::DbManager::open_main(main, collections);
  if (!manager) {
    fmt::print(stderr, "{}\n", manager.error());
    return 1;
  }
  fs::path folder = main.parent_path();
  if (folder.empty()) folder = ".";

  runtime::ignore_sigpipe();
  runtime::Runtime rt;
  auto state = server::make_app_state(*std::move(manager), engine::EngineState::load(folder / "engines.json"),
                                      folder / "chess.nets", rt.executor());
  auto answer = rt.block_on(server::dispatch(state, args.method, args.path, std::move(body)));
  if (answer) {
    fmt::print("{}\n", answer->dump());
  } else {
    fmt::print(stderr, "{}\n", answer.error());
  }
  std::fflush(stdout);
  // Jobs run for as long as they need; there is no limit worth guessing.
  state->jobs.wait_idle(std::chrono::hours(24 * 365));
  state.reset();
  return answer ? 0 : 1;
}

tool::Registration serve_reg("serve-check", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("serve-check", "Answer one request of the page's router as JSON");
  auto args = std::make_shared<ServeArgs>();
  cmd->add_option("main-db", args->db, "Main database file (created when missing)")->required();
  cmd->add_option("method", args->method, "GET or POST")->required();
  cmd->add_option("path", args->path, "Route path with an optional query string, e.g. /api/import/progress")
      ->required();
  cmd->add_option("json-body", args->body, "Request body as JSON text");
  cmd->callback([args] { tool::exit_code() = run_serve(*args); });
});

}  // namespace
