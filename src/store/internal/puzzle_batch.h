// One batch of puzzle records on its way into the store: replayed on the
// data-parallel pool and turned into sorted rows for every puzzle table
// before its write transaction begins, so that the transaction only merges
// sorted runs (and the import can prepare the next batch while one is
// written). A batch holds tens of thousands of records, so its rows live in
// a few flat buffers rather than a few allocations per record.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/puzzle_meta.h"
#include "store/error.h"
#include "store/internal/engine_error.h"
#include "store/puzzle_csv.h"
#include "store/puzzle_types.h"
#include "zelk/types.h"

namespace zelk {
class Database;
}

namespace store {

// The rows of one batch. They point into the batch's records and into
// their own buffers, so both stay alive until the rows are written.
struct PuzzleBatchRows {
  std::vector<uint8_t> encoded;                                      // the records, back to back
  std::vector<std::pair<uint32_t, zelk::ByteView>> puzzles;          // id order
  std::string rating_keys;                                           // the keys' bytes
  std::vector<std::pair<std::string_view, uint32_t>> ratings;        // key order
  std::vector<std::pair<std::string_view, uint32_t>> themes;         // (theme, id) order
  std::vector<std::pair<std::string_view, uint32_t>> theme_counts;   // theme order: entries added
  std::vector<std::pair<uint64_t, uint64_t>> positions;              // (key, occurrence) order
  PuzzleImportStats stats;  // what the batch adds once committed
  uint32_t next_id = 0;     // the next id after the batch

  // Replay results, kept to reuse their memory from batch to batch.
  std::vector<size_t> first_key;  // per record, and one past the last
  std::vector<uint64_t> keys;     // per record: room for its moves + 1
  std::vector<uint32_t> played;   // per record: keys written (0: the FEN does not read)
  std::vector<uint8_t> complete;  // per record: every move played
};

// Replays `records` and prepares their rows, the first stored puzzle taking
// `first_id`. A record whose FEN does not read counts as skipped and takes
// no id. Both forms of a record give the same rows.
void prepare_puzzle_rows(std::span<const PuzzleRowView> records, uint32_t first_id, PuzzleBatchRows& out);
void prepare_puzzle_rows(std::span<const core::PuzzleMeta> records, uint32_t first_id, PuzzleBatchRows& out);

// The stored bytes of a record read from a row: those of
// core::encode_puzzle_meta of the same row read as a PuzzleMeta.
std::vector<uint8_t> encode_puzzle_row(const PuzzleRowView& row);

// Writes the rows and `next_puzzle_id` in one write transaction and commits;
// on failure nothing of the batch reaches the file.
Result<void> write_puzzle_rows(zelk::Database& store, const PuzzleBatchRows& rows);

// Copies of text that stay where they are until cleared: a batch's rows
// point into the lines kept here.
class TextArena {
 public:
  std::string_view copy(std::string_view text);
  // Forgets every copy; the memory is kept for the next batch.
  void clear();

 private:
  static constexpr size_t kBlock = size_t{4} << 20;
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> blocks_;  // block, its size
  size_t current_ = 0;  // block being filled
  size_t used_ = 0;     // bytes of it taken
};

}  // namespace store
