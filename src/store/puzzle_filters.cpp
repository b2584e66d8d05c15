/*
 * Rebuilds the rating index, the theme index and the theme counts from the stored puzzle records.
 * One write transaction empties the three tables, a read transaction lists the puzzle ids, and
 * further write transactions refill the tables chunk by chunk. A failure midway leaves the chunks
 * already committed in place, so the tables can then cover only part of the puzzles.
 */
#include "store/internal/puzzle_filters.h"

#include <algorithm>
#include <vector>

#include "core/records.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "zelk/zelk.h"

namespace store {

Result<void> backfill_puzzle_filters(zelk::Database& db) {
  {
    auto txn = TRY(db.begin_write());
    TRY(txn.delete_table(tables::kPuzzleByRating));
    { auto t = TRY(txn.open_table(tables::kPuzzleByRating)); }
    TRY(txn.delete_multimap_table(tables::kPuzzleByTheme));
    { auto t = TRY(txn.open_multimap_table(tables::kPuzzleByTheme)); }
    // The refill adds to the counts it finds, so leftover rows would count a puzzle twice.
    TRY(txn.delete_table(tables::kPuzzleThemeCounts));
    { auto t = TRY(txn.open_table(tables::kPuzzleThemeCounts)); }
    TRY_VOID(txn.commit());
  }

  std::vector<uint32_t> ids;
  {
    auto txn = TRY(db.begin_read());
    auto puzzles = TRY(txn.open_table(tables::kPuzzles));
    ids.reserve(puzzles.len());
    auto range = TRY(puzzles.iter());
    while (auto item = TRY(range.next())) ids.push_back(TRY(item->first.value()));
  }

  // With 2500 ids and a chunk of 1000, the commits cover 0-999, 1000-1999 and 2000-2499.
  for (size_t begin = 0; begin < ids.size(); begin += kBackfillChunk) {
    const size_t end = std::min(ids.size(), begin + kBackfillChunk);
    auto txn = TRY(db.begin_write());
    {
      // This scope closes the tables before the commit.
      auto puzzles = TRY(txn.open_table(tables::kPuzzles));
      auto by_rating = TRY(txn.open_table(tables::kPuzzleByRating));
      auto by_theme = TRY(txn.open_multimap_table(tables::kPuzzleByTheme));
      auto counts = TRY(txn.open_table(tables::kPuzzleThemeCounts));
      for (size_t i = begin; i < end; ++i) {
        const uint32_t id = ids[i];
        auto guard = TRY(puzzles.get(id));
        if (!guard) continue;
        core::PuzzleMeta p = TRY(core::decode_puzzle_meta(TRY(guard->value())));
        TRY(by_rating.insert(rating_key(p.rating, id), id));
        for (const std::string& theme : p.themes) {
          TRY(by_theme.insert(theme, id));
          // Reads see this transaction's own inserts, so three puzzles sharing a theme within one
          // chunk take it from 0 to 3.
          uint32_t count = 0;
          if (auto c = TRY(counts.get(theme))) count = TRY(c->value());
          TRY(counts.insert(theme, count + 1));
        }
      }
    }
    TRY_VOID(txn.commit());
  }
  return {};
}

}  // namespace store
