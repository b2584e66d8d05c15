// pgn: reads a PGN file (plain or .pgn.gz), replays every game and prints one
// JSON line per game plus a summary line. classify: names the opening of a
// SAN line from the built-in ECO catalogue.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "core/replay.h"
#include "core/resolved_tree.h"
#include "core/search_result.h"
#include "openings/catalog.h"
#include "pgn/game_reader.h"
#include "pgn/source.h"

namespace {

// Text stays valid JSON even if a caller handed us invalid UTF-8.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// One game as a JSON line, members in ascending order of name.
std::string game_line(const pgn::ParsedGame& game, const core::Replayed& replayed) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = replayed.error ? nlohmann::json(replayed.error->text()) : nlohmann::json(nullptr);
  j["meta"] = core::to_json(game.meta);
  j["moves"] = replayed.move_bytes;
  nlohmann::json sans = nlohmann::json::array();
  for (const rules::San& s : game.sans) sans.push_back(s.text());
  j["sans"] = std::move(sans);
  j["tree"] = game.tree ? core::to_json(core::resolve_tree(*game.tree)) : nlohmann::json(nullptr);
  return dump(j);
}

void run_pgn(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  auto source = pgn::GzipFileSource::open(path);
  if (!source) {
    std::fprintf(stderr, "marolin-tool pgn: %s\n", source.error().message.c_str());
    tool::exit_code() = 1;
    return;
  }
  static char out_buf[1 << 16];
  std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  pgn::GameReader reader(**source);
  uint64_t games = 0, plies = 0, errors = 0;
  for (;;) {
    auto next = reader.next_game();
    if (!next) {
      std::fflush(stdout);
      std::fprintf(stderr, "marolin-tool pgn: %s: %s\n", path.c_str(), next.error().message.c_str());
      tool::exit_code() = 1;
      break;
    }
    if (!*next) break;
    const pgn::ParsedGame& game = **next;
    core::Replayed replayed = core::replay_mainline(game.sans);
    ++games;
    plies += replayed.move_bytes.size();
    if (replayed.error) ++errors;
    std::string line = game_line(game, replayed);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string summary = fmt::format("games {} plies {} errors {} time_ms {}\n", games, plies, errors, ms);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
}

void run_classify(const std::vector<std::string>& words) {
  std::vector<rules::San> sans;
  for (const std::string& w : words) {
    auto san = rules::San::from_str(w);
    if (!san) {
      std::fprintf(stderr, "marolin-tool classify: not a SAN: \"%s\"\n", w.c_str());
      tool::exit_code() = 1;
      return;
    }
    sans.push_back(std::move(*san));
  }
  core::Replayed replayed = core::replay_mainline(sans);
  if (replayed.error) {
    std::fprintf(stderr, "marolin-tool classify: %s\n", replayed.error->text().c_str());
    tool::exit_code() = 1;
    return;
  }
  auto opening = openings::classify(replayed.move_bytes);
  std::puts(dump(opening ? openings::to_json(*opening) : nlohmann::json(nullptr)).c_str());
}

tool::Registration pgn_reg("pgn", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("pgn", "Read a PGN file (plain or .pgn.gz): one JSON line per game and a summary");
  auto path = std::make_shared<std::string>();
  cmd->add_option("file", *path, "PGN file")->required();
  cmd->callback([path] { run_pgn(*path); });
});

tool::Registration classify_reg("classify", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("classify", "Name the opening of a SAN line from the ECO catalogue");
  auto sans = std::make_shared<std::vector<std::string>>();
  cmd->add_option("san", *sans, "moves in SAN, from the start position");
  cmd->callback([sans] { run_classify(*sans); });
});

}  // namespace
