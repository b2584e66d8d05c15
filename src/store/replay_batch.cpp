#include "store/internal/replay_batch.h"

#include <tbb/parallel_for.h>

#include "core/packed.h"
#include "rules/san_index.h"
#include "rules/zobrist.h"

namespace store {
namespace {

// One game's main line from the start position into its slots, move by
// move as core::replay_mainline plays it (the same move bytes, keys and
// stop at the first SAN that does not name exactly one legal move), but
// without building a PositionInfo per ply: a known position needs only its
// key, and a new one its packed setup (its features follow from it); past
// the indexed positions, only the moves are kept. Gives the number of plies
// played.
//
// A position is looked up in the map one ply late: its slot is fetched
// from memory while the next move is found and played. The map holds tens
// of millions of positions, and a lookup waited on memory every ply.
uint32_t replay_game(std::span<const rules::San> sans, const PositionMap& known, size_t first, BatchReplay& out,
                     std::vector<uint8_t>& setups, size_t& unknown) {
  auto settle = [&](size_t slot, uint64_t key, const rules::Chess& at) {
    if (auto id = known.find(key)) {
      out.id[slot] = *id;
      out.setup_at[slot] = BatchReplay::kKnown;
    } else {
      out.setup_at[slot] = static_cast<uint32_t>(setups.size());
      const std::vector<uint8_t> setup = core::packed::encode_setup(at);
      setups.insert(setups.end(), setup.begin(), setup.end());
      ++unknown;
    }
  };
  rules::Chess pos;
  rules::SanPattern pattern;
  uint64_t key = pos.zobrist_hash();
  uint32_t ply = 0;
  for (const rules::San& san : sans) {
    if (!rules::SanPattern::parse_into(san.text(), pattern)) break;
    const auto found = rules::resolve_san_indexed(pos, pattern);
    if (!found || found->index > 255) break;
    const rules::Chess before = pos;
    pos.play_unchecked(found->move);
    key = rules::zobrist::hash_after(key, before, found->move, pos);
    known.prefetch(key);
    const size_t slot = first + ply++;
    out.move_bytes[slot] = static_cast<uint8_t>(found->index);
    out.zobrist[slot] = key;
    // The previous ply's position is the one this move was played from.
    if (ply > 1 && ply - 1 <= kIndexedPositions) settle(slot - 1, out.zobrist[slot - 1], before);
  }
  if (ply > 0 && ply <= kIndexedPositions) settle(first + ply - 1, key, pos);
  return ply;
}

}  // namespace

void replay_batch(std::span<const pgn::ParsedGame> games, const PositionMap& known, BatchReplay& out,
                  ChunkSetups& setups) {
  const size_t n = games.size();
  out.first_slot.resize(n + 1);
  out.first_slot[0] = 0;
  for (size_t g = 0; g < n; ++g) out.first_slot[g + 1] = out.first_slot[g] + games[g].sans.size();
  const size_t slots = out.first_slot[n];
  out.played.resize(n);
  out.truncated.resize(n);
  out.move_bytes.resize(slots);
  out.zobrist.resize(slots);
  out.id.resize(slots);
  out.setup_at.resize(slots);
  const size_t chunks = (n + BatchReplay::kChunkGames - 1) / BatchReplay::kChunkGames;
  setups.resize(chunks);
  std::vector<size_t> unknown(chunks);
  out.unknown = 0;

  // Each chunk writes only its own games' slots and its own buffer, so the
  // result is the same whatever the scheduling.
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    std::vector<uint8_t>& chunk_setups = setups[c];
    chunk_setups.clear();
    const size_t end = std::min(n, (c + 1) * BatchReplay::kChunkGames);
    for (size_t g = c * BatchReplay::kChunkGames; g < end; ++g) {
      const std::span<const rules::San> sans = games[g].sans;
      out.played[g] = replay_game(sans, known, out.first_slot[g], out, chunk_setups, unknown[c]);
      out.truncated[g] = games[g].cut || out.played[g] < sans.size();
    }
  });
  for (size_t u : unknown) out.unknown += u;
}

}  // namespace store
