// One batch of puzzle records on its way into the store: replayed on the
// data-parallel pool and turned into sorted rows for every puzzle table
// before its write transaction begins, so that the transaction only merges
// sorted runs (and the import can prepare the next batch while one is
// written).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/puzzle_meta.h"
#include "store/error.h"
#include "store/puzzle_types.h"
#include "zelk/types.h"

namespace zelk {
class Database;
}

namespace store {

// The rows of one batch. They point into the batch's records and into
// their own buffers, so both stay alive until the rows are written.
struct PuzzleBatchRows {
  std::vector<std::vector<uint8_t>> encoded;                         // per stored puzzle
  std::vector<std::pair<uint32_t, zelk::ByteView>> puzzles;          // id order
  std::string rating_keys;                                           // the keys' bytes
  std::vector<std::pair<std::string_view, uint32_t>> ratings;        // key order
  std::vector<std::pair<std::string_view, uint32_t>> themes;         // (theme, id) order
  std::vector<std::pair<std::string_view, uint32_t>> theme_counts;   // theme order: entries added
  std::vector<std::pair<uint64_t, uint64_t>> positions;              // (key, occurrence) order
  PuzzleImportStats stats;  // what the batch adds once committed
  uint32_t next_id = 0;     // the next id after the batch
  double replay_seconds = 0;
};

// Replays `records` and prepares their rows, the first stored puzzle taking
// `first_id`. A record whose FEN does not read counts as skipped and takes
// no id.
void prepare_puzzle_rows(std::span<const core::PuzzleMeta> records, uint32_t first_id, PuzzleBatchRows& out);

// Writes the rows and `next_puzzle_id` in one write transaction and commits;
// on failure nothing of the batch reaches the file.
Result<void> write_puzzle_rows(zelk::Database& store, const PuzzleBatchRows& rows);

}  // namespace store
