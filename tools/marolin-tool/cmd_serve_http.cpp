// serve: the program core without a window, behind the test HTTP transport,
// for the page tests and for trying the page in a browser. Prints one line,
// the address to open (with the access token in its query), and runs until
// SIGINT, SIGTERM or SIGHUP; then it ends every engine process (the program's own
// end, as the desktop program's), stops the transport and closes the
// database cleanly (after the jobs still running have ended).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "command.h"
#include "http_transport.h"

namespace {

namespace fs = std::filesystem;

struct ServeHttpArgs {
  std::string data;
  std::string db;
  std::string page;
  uint16_t port = 0;
  bool test_commands = false;
  std::string nets_url;  // the Leela network server; empty: the real one
  std::vector<std::string> extra;  // further program arguments (a PGN file to open)
};

int run_serve_http(const ServeHttpArgs& args) {
  // Every thread started from here on inherits the mask, so the three signals
  // reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const fs::path data = fs::absolute(args.data);
  std::vector<std::string> argv;
  if (!args.db.empty()) argv = {"--db", args.db};
  argv.insert(argv.end(), args.extra.begin(), args.extra.end());
  app::StartPlan plan = app::plan_start(argv, data, data);
  app::Host host;
  host.exit_now = [](int code) {
    std::fflush(stderr);
    std::_Exit(code);
  };
  app::AppOptions app_options;
  if (!args.nets_url.empty()) app_options.nets_base_url = args.nets_url;
  auto program = app::App::start(std::move(plan), std::move(host), std::move(app_options));

  transport::Options options;
  options.port = args.port;
  options.command_endpoint = args.test_commands;
  if (!args.page.empty()) options.files = transport::folder_files(args.page);
#ifdef MAROLIN_TRANSPORT_HAS_PAGE
  else options.files = transport::compiled_page_files();
#endif
  auto server = transport::HttpTransport::start(*program, std::move(options));
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 1;
  }
  fmt::print("{}\n", (*server)->url());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);

  // First, so that no engine waits on the transport's end: a job whose
  // engine this ends fails, and so ends too.
  program->end_engines();
  (*server)->stop();
  program->wait_for_open_worker();
  server::Shared state = program->slot()->get();
  program->flush_db_before_exit();
  if (state) {
    // Jobs hold the state; the last reference closes the databases.
    state->jobs.wait_idle(std::chrono::hours(24));
    state.reset();
  }
  program.reset();
  return 0;
}

tool::Registration serve_http_reg("serve", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("serve", "Run the program core behind the test HTTP transport until SIGINT/SIGTERM/SIGHUP");
  auto args = std::make_shared<ServeHttpArgs>();
  cmd->add_option("--data", args->data, "Data folder (engines.json, chess.nets, the default chess.zelk)")->required();
  cmd->add_option("--db", args->db, "Main database file (default: chess.zelk in the data folder)");
  cmd->add_option("--port", args->port, "Port on 127.0.0.1 (default: any free one)");
  cmd->add_option("--arg", args->extra, "A further argument as the desktop program gets it (repeatable)");
  cmd->add_option("--nets-url", args->nets_url, "Base address of the Leela network downloads (a local test server)");
  cmd->add_option("--page", args->page, "Folder of the page's files (index.html, static/, pieces/); default: the page built into the program");
#ifdef MAROLIN_TEST_COMMANDS
  cmd->add_flag("--test-commands", args->test_commands,
                "Also answer the desktop shell's commands over HTTP (page tests of desktop-only flows)");
#endif
  cmd->callback([args] { tool::exit_code() = run_serve_http(*args); });
});

}  // namespace
