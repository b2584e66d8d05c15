// Public header of store.
// The values the puzzle operations of a game database hand in and out: the
// counts of an import run, the filter of selection and facets, a theme's
// facet count and a puzzle found through a position. Only the puzzle
// database ever holds puzzles, but every database file has their tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/puzzle_meta.h"

namespace store {

// Records per write transaction of the import job.
inline constexpr uint32_t kPuzzleBatchSize = 20000;
// Data rows between two progress calls of an import.
inline constexpr uint32_t kPuzzleProgressEvery = 500;
// Records read at most for the facets of one filter.
inline constexpr size_t kFacetSample = 20000;

// The counts of one import run; they cover committed batches only.
struct PuzzleImportStats {
  uint32_t puzzles = 0;            // puzzles stored
  uint64_t positions_indexed = 0;  // `puzzle_hash` values written
  uint32_t skipped = 0;            // rows not stored
  uint32_t truncated = 0;          // stored puzzles whose move line stopped early
  bool cancelled = false;

  bool operator==(const PuzzleImportStats&) const = default;
};

// Receives the number of data rows read so far; false asks to stop.
using PuzzleProgress = std::function<bool(uint32_t rows)>;

// Where an import run's time went and what it had committed, also when it
// failed. The phases overlap (the next batch is read and replayed while one
// is written), so their sum exceeds the wall time.
struct PuzzleImportTrace {
  PuzzleImportStats committed;  // the statistics of the batches committed so far
  double read_seconds = 0;      // reading lines and turning them into records
  double replay_seconds = 0;    // replaying batches on the pool
  double write_seconds = 0;     // write transactions, commit included
};

// Themes (matched byte for byte, all required) and an inclusive rating
// range; a maximum of 65535 has no upper bound.
struct PuzzleFilter {
  std::vector<std::string> themes;
  uint16_t min_rating = 0;
  uint16_t max_rating = 65535;

  // No themes and the whole rating range: every puzzle matches.
  bool unfiltered() const { return themes.empty() && min_rating == 0 && max_rating == 65535; }
  bool operator==(const PuzzleFilter&) const = default;
};

// One theme of a facet list and how often it occurs.
struct ThemeFacet {
  std::string name;
  uint32_t count = 0;

  bool operator==(const ThemeFacet&) const = default;
};

// A puzzle that passes through a searched position, at `ply` of its replay
// (0 is its own starting position).
struct PuzzleHit {
  uint32_t puzzle_id = 0;
  uint16_t ply = 0;
  core::PuzzleMeta meta;

  bool operator==(const PuzzleHit&) const = default;
};

}  // namespace store
