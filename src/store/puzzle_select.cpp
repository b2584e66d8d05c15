// Puzzle selection: a filter's candidate ids from the theme and rating
// indexes, and a uniform draw from them or from the whole collection.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/side_by_side.h"
#include "core/records.h"
#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/internal/thread_rng.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using Drawn = std::optional<std::pair<uint32_t, core::PuzzleMeta>>;

// The five digits every rating key of `rating` begins with.
zelk::ByteString rating_bound(uint32_t rating) {
  const std::string text = fmt::format("{:05}", rating);
  return zelk::ByteString(text.begin(), text.end());
}

// The ids in every list, ascending. Lists may be unsorted and may repeat
// ids. The base list (the shortest) marks its ids in a bit set; each further
// list keeps the marks it hits, so no list is sorted and the work is linear
// in the lists' lengths.
std::vector<uint32_t> intersect(const std::vector<std::vector<uint32_t>>& lists, size_t base) {
  const std::vector<uint32_t>& first = lists[base];
  if (first.empty()) return {};
  const uint32_t top = *std::max_element(first.begin(), first.end());
  const size_t words = size_t{top} / 64 + 1;
  std::vector<uint64_t> marked(words, 0), hit(words, 0);
  for (uint32_t id : first) marked[id / 64] |= uint64_t{1} << (id % 64);
  for (size_t k = 0; k < lists.size(); ++k) {
    if (k == base) continue;
    std::fill(hit.begin(), hit.end(), 0);
    for (uint32_t id : lists[k]) {
      if (id <= top) hit[id / 64] |= marked[id / 64] & (uint64_t{1} << (id % 64));
    }
    marked.swap(hit);
  }
  std::vector<uint32_t> out;
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t bits = marked[w]; bits; bits &= bits - 1) {
      out.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
    }
  }
  return out;
}

// The record stored under `id`.
Result<Drawn> read_puzzle(const zelk::ReadTransaction& txn, uint32_t id) {
  auto puzzles = TRY(txn.open_table(tables::kPuzzles));
  auto guard = TRY(puzzles.get(id));
  if (!guard) return Drawn();
  return Drawn(std::in_place, id, TRY(core::decode_puzzle_meta(TRY(guard->value()))));
}

}  // namespace

Result<std::optional<std::vector<uint32_t>>> Db::puzzle_candidates(const PuzzleFilter& filter) const {
  using Candidates = std::optional<std::vector<uint32_t>>;
  if (filter.unfiltered()) return Candidates();
  // Each condition's ids: the themes' ascending, the rating range's in
  // rating order. The conditions are read side by side, each in a read
  // transaction of its own. The puzzle tables are only ever added to (a
  // puzzle and all its index rows in one commit, none changed or removed
  // later), so reads from two snapshots agree on every puzzle both see, and
  // their intersection is exactly the answer of the older snapshot.
  const bool rated = filter.min_rating != 0 || filter.max_rating != 65535;
  std::vector<std::vector<uint32_t>> lists(filter.themes.size() + (rated ? 1 : 0));
  TRY_VOID(base::side_by_side(lists.size(), [&](size_t k) -> Result<void> {
    std::vector<uint32_t>& ids = lists[k];
    auto txn = TRY(engine_of(*this).begin_read());
    if (k < filter.themes.size()) {
      auto by_theme = TRY(txn.open_multimap_table(tables::kPuzzleByTheme));
      auto values = TRY(by_theme.get(filter.themes[k]));
      ids.reserve(values.remaining());
      TRY_VOID(values.for_each_decoded([&](uint32_t id) { ids.push_back(id); }));
      return {};
    }
    // A minimum above the maximum matches nothing.
    if (filter.min_rating > filter.max_rating) return {};
    auto by_rating = TRY(txn.open_table(tables::kPuzzleByRating));
    auto bounds = filter.max_rating == 65535
                      ? zelk::RangeBounds::from(rating_bound(filter.min_rating))
                      : zelk::RangeBounds::between(rating_bound(filter.min_rating),
                                                   rating_bound(uint32_t{filter.max_rating} + 1));
    auto range = TRY(by_rating.range(bounds));
    return range.for_each_value([&](uint32_t id) { ids.push_back(id); });
  }));
  // From the shortest condition: the set never grows past the rarest one.
  const auto shortest = std::min_element(lists.begin(), lists.end(),
                                         [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return Candidates(intersect(lists, static_cast<size_t>(shortest - lists.begin())));
}

Result<std::optional<std::pair<uint32_t, core::PuzzleMeta>>> Db::random_puzzle() const {
  auto txn = TRY(engine_of(*this).begin_read());
  auto meta = TRY(txn.open_table(tables::kMeta));
  const auto count = static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextPuzzleId)));
  if (count == 0) return Drawn();
  // Ids run from 0 without gaps, so every id below the count is a puzzle.
  const uint32_t id = std::uniform_int_distribution<uint32_t>(0, count - 1)(thread_rng());
  return read_puzzle(txn, id);
}

Result<std::optional<std::pair<uint32_t, core::PuzzleMeta>>> Db::random_puzzle_filtered(
    const PuzzleFilter& filter) const {
  auto candidates = TRY(puzzle_candidates(filter));
  if (!candidates) return random_puzzle();
  if (candidates->empty()) return Drawn();
  const size_t at = std::uniform_int_distribution<size_t>(0, candidates->size() - 1)(thread_rng());
  // A transaction of its own: puzzles are never removed, so a candidate is
  // still stored now.
  auto txn = TRY(engine_of(*this).begin_read());
  return read_puzzle(txn, (*candidates)[at]);
}

}  // namespace store
