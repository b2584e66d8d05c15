// marolin-tool uci <engine> <fen> [--depth N | --movetime MS] [--multipv N]:
// runs a UCI engine through our driver and prints its lines as the driver
// reads them, each time the search deepens.
// marolin-tool engines [--detect]: the engine list, and the engines that
// detection finds on this system.
// <engine> is an entry name of the engine list or an executable path; the
// list is the data folder's engines.json unless --list names another.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "engine/engine.h"
#include "engine/engine_list.h"
#include "runtime/runtime.h"

namespace {

using namespace std::chrono_literals;

// Runs a UCI engine on one position and prints its lines as the depth grows, or prints the
// configured and detected engines as JSON. Both commands read an engine list whose default path is
// built here from HOME, or from the current folder when HOME is unset or empty. For uci, run_uci
// resolves the name, spawns the engine, subscribes, starts the analysis and then waits for changes
// until a depth or time limit; its result becomes the exit code.
std::string default_list() {
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home && *home ? home : ".") / "marolin" / "engines.json").string();
}

// The score parts are optional and left out when absent, for example "depth 12 seldepth 18 multipv
// 1 score cp 34 nps 900000 pv e2e4 e7e5".
std::string line_text(const engine::Eval& e) {
  std::string s = fmt::format("depth {} seldepth {} multipv {}", e.depth, e.seldepth, e.multipv);
  if (e.cp) s += fmt::format(" score cp {}", *e.cp);
  if (e.mate) s += fmt::format(" score mate {}", *e.mate);
  s += fmt::format(" nps {} pv", e.nps);
  for (const auto& m : e.pv) s += " " + m;
  return s;
}

struct UciArgs {
  std::string engine;
  std::string fen;
  std::string list = default_list();
  // 0 means not given, for depth and movetime alike; run_uci picks the limits from that.
  unsigned depth = 0;
  unsigned movetime = 0;
  unsigned multipv = 1;
};

// Analyses until the first line reaches the depth or the time is up.
runtime::Task<int> run_uci(const UciArgs& a) {
  // Without a matching list entry the argument itself serves as the executable path, with no
  // options set. The first entry of that name wins.
  std::string path = a.engine;
  engine::Engine::Options options;
  for (const auto& c : engine::load_engine_configs(a.list)) {
    if (c.name == a.engine) {
      path = c.path;
      for (const auto& o : c.options) options.emplace_back(o.name, o.value);
      break;
    }
  }
  auto started = co_await engine::Engine::spawn(a.engine, path, options);
  if (!started) {
    std::fprintf(stderr, "kon engine niet starten: %s\n", started.error().text().c_str());
    co_return 1;
  }
  engine::EngineRef e = *started;
  // Capped before the narrowing cast, as 256 would otherwise wrap to 0.
  e->set_multipv(static_cast<uint8_t>(std::min(a.multipv, 255u)));
  // Subscribed before the analysis starts, so that its first lines are not missed.
  auto rx = e->subscribe();
  auto g = co_await e->analyze(a.fen);
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    co_return 1;
  }
  // With neither limit given the depth is 15. With only --movetime it stays 0, which switches off
  // the depth test below.
  const unsigned depth = a.movetime == 0 && a.depth == 0 ? 15 : a.depth;
  // Without --movetime the wait still ends, after 3,600,000 ms or one hour, even if the depth is
  // not reached.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.movetime ? a.movetime : 3'600'000);
  unsigned shown_depth = 0;
  for (;;) {
    // Recomputed each round against the fixed deadline, so a steady flow of updates cannot extend
    // the total time.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) break;
    auto changed = co_await runtime::timeout(left, rx.changed());
    // An empty result is the timeout, a normal end; a false value inside it means the engine is
    // gone, which gives exit code 1.
    if (!changed) break;
    if (!*changed) {
      std::fprintf(stderr, "engine is afgesloten\n");
      co_return 1;
    }
    const engine::Lines lines = rx.get_and_mark_seen();
    // Skips lines from another analysis and updates in which the first line got no deeper, so each
    // depth is printed at most once.
    if (lines.empty() || lines.front().generation != *g || lines.front().depth <= shown_depth) continue;
    shown_depth = lines.front().depth;
    for (const auto& line : lines) std::printf("%s\n", line_text(line).c_str());
    // Needed for a pipe or file, where stdout is block-buffered and lines would otherwise appear
    // late.
    std::fflush(stdout);
    if (depth && shown_depth >= depth) break;
  }
  co_await e->stop();
  co_return 0;
}

tool::Registration uci("uci", [](CLI::App& app) {
  auto args = std::make_shared<UciArgs>();
  CLI::App* sub = app.add_subcommand("uci", "Run a UCI engine on a position through the engine driver");
  sub->add_option("engine", args->engine, "Entry name in the engine list, or the engine's executable")->required();
  sub->add_option("fen", args->fen, "Position in FEN")->required();
  auto* depth = sub->add_option("--depth", args->depth, "Stop once the first line reaches this depth (default 15)");
  // Makes the two limits exclusive, so run_uci never receives both from the command line.
  sub->add_option("--movetime", args->movetime, "Stop after this many milliseconds")->excludes(depth);
  sub->add_option("--multipv", args->multipv, "Number of lines (1 to 8)");
  sub->add_option("--list", args->list, "Engine list file")->capture_default_str();
  sub->callback([args] {
    // Without this, writing to an engine that has exited would end the whole tool by SIGPIPE.
    runtime::ignore_sigpipe();
    runtime::Runtime rt;
    // run_uci takes its arguments by reference; block_on waits for the result while the captured
    // args keep them alive.
    tool::exit_code() = rt.block_on(run_uci(*args));
  });
});

tool::Registration engines("engines", [](CLI::App& app) {
  auto list = std::make_shared<std::string>(default_list());
  auto detect = std::make_shared<bool>(false);
  CLI::App* sub = app.add_subcommand("engines", "Print the engine list and the engines detected on this system");
  sub->add_flag("--detect", *detect, "Also look for installed Stockfish and Leela (lc0)");
  sub->add_option("--list", *list, "Engine list file")->capture_default_str();
  sub->callback([list, detect] {
    const auto configs = engine::load_engine_configs(*list);
    nlohmann::json out;
    // Set explicitly so that an empty list prints as [] and not as null.
    out["engines"] = nlohmann::json::array();
    for (const auto& c : configs) out["engines"].push_back(engine::engine_config_json(c));
    // The "detected" key appears only with --detect, and is then present even when nothing is
    // found.
    if (*detect) {
      out["detected"] = nlohmann::json::array();
      for (const auto& c : engine::detect_engines(configs)) out["detected"].push_back(engine::engine_config_json(c));
    }
    std::printf("%s\n", out.dump(2).c_str());
  });
});

}  // namespace
