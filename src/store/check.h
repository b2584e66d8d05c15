// Public header of store.
// The consistency checker: recomputes every index row and counter of a game
// database from `games` (and `positions`) and reports each difference. A
// clean database gives an empty list. Used by `marolin-tool db-check` and by
// the tests after imports, edits, deletions and cancels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"

namespace store {

class Db;

struct CheckReport {
  uint64_t games = 0;
  uint64_t positions = 0;
  uint64_t occurrences = 0;
  uint64_t segments = 0;
  std::vector<std::string> problems;

  bool clean() const { return problems.empty(); }
};

// How far the check is: the stage ("hash", "positions", "features",
// "games", "occurrences", "indexes") and the rows done of its total. Called
// often, on the checking thread; the callee decides what to show.
using CheckProgress = std::function<void(std::string_view stage, uint64_t done, uint64_t total)>;

// Reads the whole database in one read transaction. Store failures and
// undecodable game records are errors; everything else found wrong is a
// problem in the report.
Result<CheckReport> check_database(const Db& db, const CheckProgress& progress = {});

}  // namespace store
