// Public header of store.
// The consistency check of the puzzle tables: the filter tables (by rating,
// by theme, theme counts) must equal what a rebuild from `puzzles` would
// write, every stored puzzle's replayed positions must be in `puzzle_hash`
// and nothing else, and the ids must run from 0 below `next_puzzle_id`
// without gaps. A clean database gives an empty problem list. Used by
// `marolin-tool puzzle-check` and by the tests after every import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/error.h"

namespace store {

class Db;

struct PuzzleCheckReport {
  uint64_t puzzles = 0;         // entries of `puzzles`
  uint64_t next_puzzle_id = 0;  // the `meta` counter
  uint64_t positions = 0;       // values of `puzzle_hash`
  uint64_t themes = 0;          // entries of `puzzle_theme_counts`
  // Whether the filter tables were built from `puzzles` and are compared.
  // An older file's are not: its next writing open builds them, and a
  // read-only open reads the file as it is, so they are left out.
  bool filters_built = true;
  std::vector<std::string> problems;

  bool clean() const { return problems.empty(); }
};

// Reads the puzzle tables in one read transaction (the expected position
// values of every puzzle are held in memory, 16 bytes each). Store failures
// are errors; a record that does not decode and every difference found are
// problems.
Result<PuzzleCheckReport> check_puzzles(const Db& db);

}  // namespace store
