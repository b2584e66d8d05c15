// The rows of one import batch, prepared before its write transaction: the
// entries of every table as one run sorted in the table's key order (and
// value order for the multimaps), ready to be written with `insert_sorted`,
// together with the batch's counts. Everything is built on the
// data-parallel pool except the handing out of position ids, which must
// follow the batch order (game by game, ply by ply) and runs meanwhile.
//
// The runs point into buffers that the BatchRows owns (one buffer per kind
// of row, or per chunk of games, not one per row), so they stay valid until
// the next batch is prepared into it. An import reuses its BatchRows (two:
// one being written while the next batch is prepared) and one BatchWork for
// all its batches: at hundreds of megabytes per batch, first touches of
// fresh pages would cost more than the work done in them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pgn/game_reader.h"
#include "store/internal/replay_batch.h"
#include "zelk/types.h"

namespace store {

struct BatchScratch;

struct BatchRows {
  template <class K, class V>
  using Run = std::vector<std::pair<K, V>>;

  Run<uint32_t, zelk::ByteView> games;       // game id -> GameRecord
  Run<uint32_t, zelk::ByteView> trees;       // game id -> GameTree, annotated games only
  Run<std::string_view, uint32_t> dates;     // game_date
  Run<std::string_view, uint32_t> players;   // idx_player
  Run<std::string_view, uint32_t> ratings;   // idx_rating
  Run<std::string_view, uint32_t> ecos;      // idx_eco
  Run<uint32_t, zelk::ByteView> positions;   // new position id -> packed setup
  Run<uint64_t, uint32_t> hash;              // the new pairs: Zobrist key -> position id
  Run<uint32_t, uint64_t> occ;               // position id -> occurrence value
  Run<uint16_t, zelk::ByteView> features;    // piece feature -> segment of new ids
  Run<uint64_t, zelk::ByteView> materials;   // material key -> segment of new ids

  uint32_t truncated_games = 0;
  uint32_t partly_indexed_games = 0;
  uint32_t new_positions = 0;
  uint64_t occurrences = 0;

  // What the runs point into: the setups of the new positions
  // (replay_batch fills them), the records, trees, keys and segments.
  ChunkSetups setups;
  std::vector<uint8_t> record_bytes;
  std::vector<std::vector<uint8_t>> tree_bytes;
  std::vector<std::string> key_text;  // per chunk of games
  std::vector<std::vector<uint8_t>> segment_bytes;
};

// The working space of preparing a batch, needed only until its rows are
// prepared: one serves every batch of an import, also while the rows of the
// batch before are still being written.
struct BatchWork {
  BatchWork();
  ~BatchWork();
  BatchWork(const BatchWork&) = delete;
  BatchWork& operator=(const BatchWork&) = delete;

  BatchReplay replay;  // replay_batch fills it
  std::vector<std::pair<uint64_t, uint32_t>> unknown;  // (Zobrist key, slot) by bucket
  std::vector<uint8_t> first_visit;                     // per slot
  std::unique_ptr<BatchScratch> scratch;
};

// Prepares the rows of `games`, already replayed into `work.replay` and
// `rows.setups`, whose first game gets id `first_game_id` and whose first
// new position gets `first_position_id` (ids count on from there, wrapping
// as 32-bit numbers).
void prepare_batch_rows(std::span<const pgn::ParsedGame> games, uint32_t first_game_id, uint32_t first_position_id,
                        BatchWork& work, BatchRows& rows);

}  // namespace store
