// Replay of one import batch: every game's main line replayed on the
// data-parallel pool before the batch's write transaction, so that the
// transaction only writes rows.
//
// A batch holds tens of thousands of games and millions of plies, so the
// result is flat across the batch instead of a few vectors per game: each
// game owns a run of ply slots, one per SAN of its main line, of which the
// first `plies(g)` were played. Every played slot has the Zobrist key of the
// position after the ply, and each indexed slot (the first `indexed(g)`)
// the position's id when the database already knew it when the batch
// began; only the other positions keep their packed setup (only a new
// position needs it), in one buffer per chunk of games
// (ChunkSetups, kept apart: the batch's rows point into it until they are
// written, while the rest serves the next batch).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "base/le.h"
#include "pgn/game_reader.h"
#include "store/internal/position_map.h"
#include "store/internal/tables.h"

namespace store {

// Per chunk of games: the packed setups of the positions not known.
using ChunkSetups = std::vector<std::vector<uint8_t>>;

struct BatchReplay {
  // `setup_at` of a slot whose position the database knew.
  static constexpr uint32_t kKnown = UINT32_MAX;
  // Games per setup buffer (and per task of the pool).
  static constexpr size_t kChunkGames = 64;

  std::vector<size_t> first_slot;   // per game, and one past the last game
  std::vector<uint32_t> played;     // per game: plies played
  std::vector<uint8_t> truncated;   // per game: 1 when the reader cut it at a bound or a SAN could
                                    // not be played: its moves are not all stored
  std::vector<uint8_t> move_bytes;  // per slot: the move-index byte
  std::vector<uint64_t> zobrist;    // per slot: the position after the ply
  std::vector<uint32_t> id;         // per slot: the known position id
  std::vector<uint32_t> setup_at;   // per slot: kKnown, or its setup's offset in its chunk's buffer
  size_t unknown = 0;               // played slots whose position was not known

  size_t games() const { return played.size(); }
  size_t plies(size_t game) const { return played[game]; }
  // The played slots whose positions are indexed: the first
  // kIndexedPositions. Only these slots are settled (`id`, `setup_at`).
  size_t indexed(size_t game) const { return std::min<size_t>(played[game], kIndexedPositions); }
  std::span<const uint8_t> moves(size_t game) const { return {move_bytes.data() + first_slot[game], played[game]}; }
  // The packed setup in `setups` of a slot whose position was not known:
  // occupancy, a 4-bit code per piece, flags, so its length follows from
  // the occupancy.
  std::span<const uint8_t> setup(const ChunkSetups& setups, size_t game, size_t slot) const {
    const uint8_t* p = setups[game / kChunkGames].data() + setup_at[slot];
    return {p, 10 + (static_cast<size_t>(std::popcount(base::load_u64(p))) + 1) / 2};
  }
};

// Replays every game's main line into `out` and `setups`, whose buffers are
// reused (a fresh buffer of this size costs more in first page touches than
// the work it holds). `known` is read concurrently and must not change
// meanwhile.
void replay_batch(std::span<const pgn::ParsedGame> games, const PositionMap& known, BatchReplay& out,
                  ChunkSetups& setups);

}  // namespace store
