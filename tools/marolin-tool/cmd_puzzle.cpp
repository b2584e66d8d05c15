// Puzzle database commands: puzzle-import (a puzzle CSV, plain, gzip or
// zstd, through the import job's own steps: count the lines, copy the file
// privately, import the copy in batches; prints the statistics, the time of
// each step and the import rate) and puzzle-check (the consistency check of
// the puzzle tables, on a read-only open that leaves every byte of the file
// as it was; prints the counts and "ok" or each problem, exit 1).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "database.h"
#include "store/db.h"
#include "store/puzzle_check.h"
#include "store/puzzle_csv.h"
#include "store/puzzle_job.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void run_import(const std::string& db_path, const std::string& csv_path) {
  auto db = tool::open_database(db_path, tool::OpenMode::CreateIfMissing);
  if (!db) return;
  const auto started = Clock::now();
  // A file that does not count still imports (the progress bar then shows 0).
  const uint64_t total = store::count_puzzle_csv_lines(csv_path).value_or(0);
  const double count_seconds = seconds_since(started);
  const auto copy_started = Clock::now();
  auto copy = store::PuzzleFileCopy::make(csv_path);
  if (!copy) {
    fmt::print(stderr, "{}: {}\n", csv_path, copy.error());
    tool::exit_code() = 1;
    return;
  }
  const double copy_seconds = seconds_since(copy_started);

  std::atomic<uint64_t> parsed{0};
  std::atomic<bool> cancel{false};
  store::PuzzleImportTrace trace;
  const auto import_started = Clock::now();
  auto stats = store::run_puzzle_import(*db, copy->path(), parsed, cancel, &trace);
  const double import_seconds = seconds_since(import_started);
  if (!stats) {
    fmt::print(stderr, "import failed: {}\n", stats.error());
    tool::exit_code() = 1;
    return;
  }
  nlohmann::ordered_json j;
  j["lines"] = total;
  const nlohmann::json result = store::to_json(*stats);
  for (const auto& [key, value] : result.items()) j[key] = value;
  j["count_seconds"] = count_seconds;
  j["copy_seconds"] = copy_seconds;
  j["import_seconds"] = import_seconds;
  j["read_seconds"] = trace.read_seconds;
  j["replay_seconds"] = trace.replay_seconds;
  j["write_seconds"] = trace.write_seconds;
  j["puzzles_per_second"] = import_seconds > 0 ? stats->puzzles / import_seconds : 0.0;
  j["peak_rss_kib"] = peak_rss_kib();
  fmt::print("{}\n", j.dump());
}

void run_check(const std::string& db_path) {
  auto db = tool::open_database(db_path, tool::OpenMode::ReadOnly);
  if (!db) return;
  auto report = store::check_puzzles(*db);
  if (!report) {
    fmt::print(stderr, "{}\n", report.error().to_string());
    tool::exit_code() = 1;
    return;
  }
  fmt::print("puzzles={} next_puzzle_id={} positions={} themes={}\n", report->puzzles, report->next_puzzle_id,
             report->positions, report->themes);
  if (!report->filters_built)
    fmt::print("note: the rating and theme filters are not built yet (the next writing open builds them); not compared\n");
  for (const auto& p : report->problems) fmt::print("{}\n", p);
  if (report->clean()) fmt::print("ok\n");
  else tool::exit_code() = 1;
}

tool::Registration import_reg("puzzle-import", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("puzzle-import", "Import a puzzle CSV (plain, gzip or zstd) as the import job does");
  auto db = std::make_shared<std::string>();
  auto csv = std::make_shared<std::string>();
  cmd->add_option("db", *db, "Puzzle database file (created when missing)")->required();
  cmd->add_option("csv", *csv, "Puzzle CSV file")->required();
  cmd->callback([db, csv] { run_import(*db, *csv); });
});

tool::Registration check_reg("puzzle-check", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("puzzle-check", "Check the puzzle tables of a database against its puzzles");
  auto db = std::make_shared<std::string>();
  cmd->add_option("db", *db, "Database file")->required();
  cmd->callback([db] { run_check(*db); });
});

}  // namespace
