// Game database commands: import (PGN or .pgn.gz into a database, batched),
// db-stats (the database's counts as JSON), game (one stored game as JSON:
// header, SAN moves, tree, and what its view left out) and db-check (recompute every index row and
// counter from the games and list the differences).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "database.h"
#include "progress.h"
#include "pgn/source.h"
#include "server/json_views.h"
#include "store/check.h"
#include "store/db.h"

namespace {

using nlohmann::ordered_json;

std::string dump(const ordered_json& j) { return j.dump(2, ' ', false, ordered_json::error_handler_t::replace); }

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Ctrl-C during an import asks it to stop as its cancel does: at its next
// progress call, keeping the batches already committed. The handler only
// sets the flag and says so; it is reset to the default by the first
// signal, so a second Ctrl-C ends the process at once (the store stays
// sound: each commit is atomic).
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
  interrupted.store(true);
  static constexpr char kText[] =
      "\nmarolin-tool: interrupted; stopping the import (games read since the last stored batch are not stored)\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
}

// Exit code of an import stopped by Ctrl-C, as a shell reports a process
// ended by SIGINT.
constexpr int kInterruptedExit = 128 + SIGINT;

void run_import(const std::string& db_path, const std::string& pgn_path, uint32_t batch, bool quiet) {
  auto source = pgn::GzipFileSource::open(pgn_path);
  if (!source) {
    fmt::print(stderr, "{}: {}\n", pgn_path, source.error().message);
    tool::exit_code() = 1;
    return;
  }
  auto db = tool::open_database(db_path, tool::OpenMode::CreateIfMissing);
  if (!db) return;

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: a read waiting for input goes on waiting rather than
  // failing the import with EINTR.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);

  const auto start = std::chrono::steady_clock::now();
  std::optional<tool::Progress> progress;
  if (!quiet) progress.emplace();
  uint32_t read = 0, stored = 0;
  auto show = [&](bool now) {
    if (progress) progress->update(read, fmt::format(" read, {} stored", tool::grouped(stored)), now);
  };
  if (progress) progress->stage("import", 0, "games");
  show(true);
  auto stats = db->import_batched(
      **source, batch,
      [&](uint32_t n) {
        read = n;
        show(false);
        return !interrupted.load();
      },
      [&](const store::ImportStats& so_far) {
        stored = so_far.games;
        show(true);
      });
  if (progress) progress->finish();
  sigaction(SIGINT, &previous, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!stats) {
    fmt::print(stderr, "import failed: {} ({} games stored before the failure)\n", stats.error().to_string(),
               tool::grouped(stored));
    tool::exit_code() = 1;
    return;
  }
  if (stats->cancelled) {
    fmt::print(stderr, "import cancelled: {} games stored\n", tool::grouped(stats->games));
    tool::exit_code() = kInterruptedExit;
  }
  ordered_json j;
  j["games"] = stats->games;
  j["new_positions"] = stats->new_positions;
  j["occurrences"] = stats->occurrences;
  j["truncated_games"] = stats->truncated_games;
  j["partly_indexed_games"] = stats->partly_indexed_games;
  j["cancelled"] = stats->cancelled;
  j["seconds"] = seconds;
  j["games_per_second"] = seconds > 0 ? stats->games / seconds : 0.0;
  j["peak_rss_kib"] = peak_rss_kib();
  j["position_map_bytes"] = db->last_import_map_bytes();
  fmt::print("{}\n", j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void run_stats(const std::string& db_path) {
  auto db = tool::open_database(db_path, tool::OpenMode::ReadOnly);
  if (!db) return;
  auto stats = db->stats();
  if (!stats) {
    fmt::print(stderr, "{}\n", stats.error().to_string());
    tool::exit_code() = 1;
    return;
  }
  ordered_json j;
  j["games"] = stats->games;
  j["unique_positions"] = stats->unique_positions;
  j["occurrences"] = stats->occurrences;
  fmt::print("{}\n", dump(j));
}

void run_game(const std::string& db_path, uint32_t id) {
  auto db = tool::open_database(db_path, tool::OpenMode::ReadOnly);
  if (!db) return;
  auto game = db->game(id);
  // The moves and the tree as the game's view shows them: bounded, and
  // saying in "cut" what it left out.
  auto view = game ? server::game_to_json(*db, id) : decltype(server::game_to_json(*db, id))();
  if (!game || !view) {
    fmt::print(stderr, "{}\n", (!game ? game.error() : view.error()).to_string());
    tool::exit_code() = 1;
    return;
  }
  if (!*game || !*view) {
    fmt::print(stderr, "game {} not found\n", id);
    tool::exit_code() = 1;
    return;
  }
  const auto& m = (*game)->first;
  const nlohmann::json& shown = **view;
  ordered_json header;
  header["white"] = m.white;
  header["black"] = m.black;
  header["event"] = m.event;
  header["site"] = m.site;
  header["date"] = m.date;
  header["round"] = m.round;
  header["result"] = m.result;
  header["eco"] = m.eco;
  header["opening"] = m.opening;
  header["white_elo"] = m.white_elo;
  header["black_elo"] = m.black_elo;
  ordered_json sans = ordered_json::array();
  for (const auto& ply : shown["plies"]) sans.push_back(ply["san"].get<std::string>());
  ordered_json j;
  j["id"] = id;
  j["header"] = std::move(header);
  j["moves"] = std::move(sans);
  j["tree"] = ordered_json(shown["tree"]);
  j["cut"] = ordered_json(shown["cut"]);
  fmt::print("{}\n", dump(j));
}

// What db-check counts in each of its stages.
const char* check_unit(std::string_view stage) {
  if (stage == "games") return "games";
  if (stage == "features") return "features";
  if (stage == "hash" || stage == "positions" || stage == "occurrences") return "positions";
  return "";
}

void run_check(const std::string& db_path) {
  auto db = tool::open_database(db_path, tool::OpenMode::ReadOnly);
  if (!db) return;
  tool::Progress progress;
  std::string stage;
  auto report = store::check_database(*db, [&](std::string_view now, uint64_t done, uint64_t total) {
    if (now != stage) {
      stage = now;
      progress.stage(stage, total, check_unit(stage));
    }
    progress.update(done);
  });
  progress.finish();
  if (!report) {
    fmt::print(stderr, "check failed: {}\n", report.error().to_string());
    tool::exit_code() = 1;
    return;
  }
  for (const auto& p : report->problems) fmt::print("{}\n", p);
  fmt::print("{} games, {} positions, {} occurrences, {} segments: {}\n", report->games, report->positions,
             report->occurrences, report->segments, report->clean() ? "clean" : "PROBLEMS FOUND");
  if (!report->clean()) tool::exit_code() = 1;
}

tool::Registration import_reg("import", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("import", "Import a PGN file (plain or .pgn.gz) into a game database");
  auto db = std::make_shared<std::string>();
  auto pgn = std::make_shared<std::string>();
  auto batch = std::make_shared<uint32_t>(50000);
  auto quiet = std::make_shared<bool>(false);
  cmd->add_option("db", *db, "Database file (created when missing)")->required();
  cmd->add_option("file", *pgn, "PGN file")->required();
  cmd->add_option("--batch", *batch, "Games per write transaction (default 50000)");
  cmd->add_flag("--quiet", *quiet, "No progress line (it is shown only when standard error is a terminal)");
  cmd->callback([=] { run_import(*db, *pgn, *batch, *quiet); });
});

tool::Registration stats_reg("db-stats", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("db-stats", "Counts of a game database as JSON");
  auto db = std::make_shared<std::string>();
  cmd->add_option("db", *db, "Database file")->required();
  cmd->callback([=] { run_stats(*db); });
});

tool::Registration game_reg("game", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("game", "One stored game as JSON: header, SAN moves and tree");
  auto db = std::make_shared<std::string>();
  auto id = std::make_shared<uint32_t>(0);
  cmd->add_option("db", *db, "Database file")->required();
  cmd->add_option("id", *id, "Game id")->required();
  cmd->callback([=] { run_game(*db, *id); });
});

tool::Registration check_reg("db-check", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("db-check", "Recompute every index row and counter of a game database and report differences");
  auto db = std::make_shared<std::string>();
  cmd->add_option("db", *db, "Database file")->required();
  cmd->callback([=] { run_check(*db); });
});

}  // namespace
