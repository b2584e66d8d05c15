// Shared helpers of the game-database tests: temporary database files and
// reproducible PGN text of random legal games.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rules/position.h"
#include "rules/san.h"
#include "store/check.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace store::testing {

using test_support::TempDir;

// One game of random legal moves with the given headers, as PGN text.
inline std::string random_game(std::mt19937_64& rng, int plies, const std::string& white, const std::string& black,
                               const std::string& date = "2020.01.01", const std::string& eco = "") {
  std::string out = fmt::format("[White \"{}\"]\n[Black \"{}\"]\n[Date \"{}\"]\n", white, black, date);
  if (!eco.empty()) out += fmt::format("[ECO \"{}\"]\n", eco);
  out += "\n";
  rules::Chess pos;
  for (int ply = 0; ply < plies; ++ply) {
    rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    rules::Move m = legal[std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng)];
    if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
    out += rules::move_to_san(pos, m) + " ";
    pos = pos.apply_raw(m);
  }
  return out + "*\n\n";
}

// `n` random games, players drawn from a small set, ECO codes on some.
inline std::string random_games(int n, uint64_t seed, int plies = 30) {
  std::mt19937_64 rng(seed);
  static const char* names[] = {"Anand", "Carlsen", "ÉCOLE B", "Kasparov", "", "Polgar"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string eco = i % 3 == 0 ? fmt::format("B{:02}", i % 100) : "";
    out += random_game(rng, plies, names[i % 6], names[(i + 2) % 6], fmt::format("20{:02}.01.01", i % 30), eco);
  }
  return out;
}

inline std::shared_ptr<Db> open_db(const std::string& path) {
  auto db = Db::open(path);
  if (!db) ADD_FAILURE() << db.error().to_string();
  return db ? *db : nullptr;
}

inline ImportStats import_text(Db& db, const std::string& text, uint32_t batch = 50000,
                               Db::ImportProgress progress = nullptr) {
  pgn::MemorySource source(text);
  auto stats = db.import_batched(source, batch, std::move(progress));
  if (!stats) ADD_FAILURE() << stats.error().to_string();
  return stats ? *stats : ImportStats{};
}

// The checker's verdict, with its problems in the failure message.
inline ::testing::AssertionResult consistent(const Db& db) {
  auto report = check_database(db);
  if (!report) return ::testing::AssertionFailure() << report.error().to_string();
  if (report->clean()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& p : report->problems) failure << p << "\n";
  return failure;
}

}  // namespace store::testing
