#include "store/puzzle_batch.h"

#include <algorithm>
#include <chrono>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "core/records.h"
#include "store/keys.h"
#include "store/puzzle_replay.h"
#include "store/tables.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// Length of a rating key: 5 digits, NUL, 8 hex digits.
constexpr size_t kRatingKeyLength = 14;

struct Replayed {
  std::vector<uint64_t> keys;  // empty: the FEN did not read
  bool complete = false;
};

}  // namespace

void prepare_puzzle_rows(std::span<const core::PuzzleMeta> records, uint32_t first_id, PuzzleBatchRows& out) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Replayed> replayed(records.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, records.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      replayed[i].complete = replay_puzzle_keys(records[i].fen, records[i].moves, replayed[i].keys);
    }
  });
  out.replay_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  out.encoded.clear();
  out.puzzles.clear();
  out.rating_keys.clear();
  out.ratings.clear();
  out.themes.clear();
  out.theme_counts.clear();
  out.positions.clear();
  out.stats = {};

  // Ids in batch order; the ids of the stored records, for the rating keys.
  std::vector<std::pair<uint16_t, uint32_t>> rated;
  absl::flat_hash_map<std::string_view, uint32_t> counts;
  uint32_t id = first_id;
  for (size_t i = 0; i < records.size(); ++i) {
    const core::PuzzleMeta& p = records[i];
    const Replayed& r = replayed[i];
    if (r.keys.empty()) {
      ++out.stats.skipped;
      continue;
    }
    if (!r.complete) ++out.stats.truncated;
    out.encoded.push_back(core::encode_puzzle_meta(p));
    rated.emplace_back(p.rating, id);
    for (const std::string& theme : p.themes) {
      out.themes.emplace_back(theme, id);
      ++counts[theme];
    }
    for (size_t ply = 0; ply < r.keys.size(); ++ply) {
      out.positions.emplace_back(r.keys[ply], uint64_t{id} * 65536 + (ply % 65536));
    }
    out.stats.positions_indexed += r.keys.size();
    ++out.stats.puzzles;
    ++id;
  }
  out.next_id = id;

  out.puzzles.reserve(out.encoded.size());
  for (size_t k = 0; k < out.encoded.size(); ++k) out.puzzles.emplace_back(first_id + k, out.encoded[k]);

  // Rating keys sort as (rating, id) do.
  std::sort(rated.begin(), rated.end());
  out.rating_keys.reserve(rated.size() * kRatingKeyLength);
  for (const auto& [rating, puzzle] : rated) append_rating_key(out.rating_keys, rating, puzzle);
  out.ratings.reserve(rated.size());
  for (size_t k = 0; k < rated.size(); ++k) {
    out.ratings.emplace_back(std::string_view(out.rating_keys).substr(k * kRatingKeyLength, kRatingKeyLength),
                             rated[k].second);
  }

  // A theme listed twice in one record is one pair of the multimap.
  std::sort(out.themes.begin(), out.themes.end());
  out.themes.erase(std::unique(out.themes.begin(), out.themes.end()), out.themes.end());
  out.theme_counts.assign(counts.begin(), counts.end());
  std::sort(out.theme_counts.begin(), out.theme_counts.end());

  tbb::parallel_sort(out.positions.begin(), out.positions.end());
}

Result<void> write_puzzle_rows(zelk::Database& store, const PuzzleBatchRows& rows) {
  auto txn = TRY(store.begin_write());
  {
    auto meta = TRY(txn.open_table(tables::kMeta));
    auto puzzles = TRY(txn.open_table(tables::kPuzzles));
    auto by_rating = TRY(txn.open_table(tables::kPuzzleByRating));
    auto by_theme = TRY(txn.open_multimap_table(tables::kPuzzleByTheme));
    auto counts = TRY(txn.open_table(tables::kPuzzleThemeCounts));
    TRY_VOID(puzzles.insert_sorted(rows.puzzles));
    TRY_VOID(by_rating.insert_sorted(rows.ratings));
    TRY_VOID(by_theme.insert_sorted(rows.themes));
    for (const auto& [theme, added] : rows.theme_counts) {
      uint32_t count = 0;
      if (auto stored = TRY(counts.get(theme))) count = TRY(stored->value());
      TRY(counts.insert(theme, count + added));
    }
    TRY(meta.insert(meta_keys::kNextPuzzleId, uint64_t{rows.next_id}));
    auto hash = TRY(txn.open_multimap_table(tables::kPuzzleHash));
    TRY_VOID(hash.insert_sorted(rows.positions));
  }
  TRY_VOID(txn.commit());
  return {};
}

}  // namespace store
