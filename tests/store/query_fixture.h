// Helpers of the game-list, explorer, search and reclassification tests:
// games written as PGN with chosen headers, a database imported from them,
// and direct row surgery for the states a consistent import never leaves
// (a game record gone while its index rows remain).
#pragma once

// Games are written with designated initializers that leave the defaulted
// fields out on purpose; g++ would warn about every one of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/db.h"
#include "store/internal/tables.h"
#include "support/db_internals.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store::testing {

// One game: headers and movetext.
struct GameSpec {
  std::string white;
  std::string black;
  std::string date = "2020.01.01";
  std::string eco;
  std::string opening;
  std::string result = "*";
  int white_elo = 0;
  int black_elo = 0;
  std::string moves = "1. e4 e5";
};

inline std::string to_pgn(const GameSpec& g) {
  std::string out;
  out += fmt::format("[White \"{}\"]\n[Black \"{}\"]\n[Date \"{}\"]\n[Result \"{}\"]\n", g.white, g.black, g.date,
                     g.result);
  if (!g.eco.empty()) out += fmt::format("[ECO \"{}\"]\n", g.eco);
  if (!g.opening.empty()) out += fmt::format("[Opening \"{}\"]\n", g.opening);
  if (g.white_elo) out += fmt::format("[WhiteElo \"{}\"]\n", g.white_elo);
  if (g.black_elo) out += fmt::format("[BlackElo \"{}\"]\n", g.black_elo);
  return out + "\n" + g.moves + " " + g.result + "\n\n";
}

inline std::string to_pgn(const std::vector<GameSpec>& games) {
  std::string out;
  for (const auto& g : games) out += to_pgn(g);
  return out;
}

// A database in a temporary folder holding the given games, ids from 0.
class QueryDb {
 public:
  explicit QueryDb(const std::vector<GameSpec>& games = {}) {
    db = open_db(dir.file("db.zelk"));
    if (db && !games.empty()) import_text(*db, to_pgn(games));
  }
  const zelk::Database& store() const { return store::DbInternals::store(*db); }

  // Removes a game's record only, leaving its index rows and occurrences.
  void drop_record(uint32_t id) {
    auto txn = store::DbInternals::store(*db).begin_write();
    ASSERT_TRUE(txn);
    {
      auto games = txn->open_table(tables::kGames);
      ASSERT_TRUE(games);
      ASSERT_TRUE(games->remove(id));
    }
    ASSERT_TRUE(txn->commit());
  }

  TempDir dir;
  std::shared_ptr<Db> db;
};

}  // namespace store::testing
