// Puzzle selection: a filter's candidate ids from the theme and rating
// indexes, and a uniform draw from them or from the whole collection.
#include <algorithm>

#include <fmt/format.h>

#include "core/records.h"
#include "store/db.h"
#include "store/table_io.h"
#include "store/tables.h"
#include "store/thread_rng.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using Drawn = std::optional<std::pair<uint32_t, core::PuzzleMeta>>;

// The five digits every rating key of `rating` begins with.
zelk::ByteString rating_bound(uint32_t rating) {
  const std::string text = fmt::format("{:05}", rating);
  return zelk::ByteString(text.begin(), text.end());
}

// The ids of `sorted` that are also in `list` (both ascending, distinct).
std::vector<uint32_t> intersect(const std::vector<uint32_t>& sorted, const std::vector<uint32_t>& list) {
  std::vector<uint32_t> out;
  // A few candidates against a long list: look each one up.
  if (sorted.size() * 32 < list.size()) {
    auto from = list.begin();
    for (uint32_t id : sorted) {
      from = std::lower_bound(from, list.end(), id);
      if (from == list.end()) break;
      if (*from == id) out.push_back(id);
    }
    return out;
  }
  out.reserve(std::min(sorted.size(), list.size()));
  std::set_intersection(sorted.begin(), sorted.end(), list.begin(), list.end(), std::back_inserter(out));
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
  auto txn = TRY(store_->begin_read());
  // Each condition's ids, ascending and distinct.
  std::vector<std::vector<uint32_t>> lists;
  if (!filter.themes.empty()) {
    auto by_theme = TRY(txn.open_multimap_table(tables::kPuzzleByTheme));
    for (const std::string& theme : filter.themes) {
      std::vector<uint32_t>& ids = lists.emplace_back();
      auto values = TRY(by_theme.get(theme));
      ids.reserve(values.remaining());
      TRY_VOID(values.for_each_decoded([&](uint32_t id) { ids.push_back(id); }));
    }
  }
  if (filter.min_rating != 0 || filter.max_rating != 65535) {
    std::vector<uint32_t>& ids = lists.emplace_back();
    // A minimum above the maximum matches nothing.
    if (filter.min_rating <= filter.max_rating) {
      auto by_rating = TRY(txn.open_table(tables::kPuzzleByRating));
      auto bounds = filter.max_rating == 65535
                        ? zelk::RangeBounds::from(rating_bound(filter.min_rating))
                        : zelk::RangeBounds::between(rating_bound(filter.min_rating),
                                                     rating_bound(uint32_t{filter.max_rating} + 1));
      auto range = TRY(by_rating.range(bounds));
      while (auto item = TRY(range.next())) ids.push_back(TRY(item->second.value()));
      std::sort(ids.begin(), ids.end());
    }
  }
  // The shortest condition first: the set never grows past the rarest one.
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<uint32_t> set = std::move(lists.front());
  for (size_t k = 1; k < lists.size(); ++k) set = intersect(set, lists[k]);
  return Candidates(std::move(set));
}

Result<std::optional<std::pair<uint32_t, core::PuzzleMeta>>> Db::random_puzzle() const {
  auto txn = TRY(store_->begin_read());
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
  auto txn = TRY(store_->begin_read());
  return read_puzzle(txn, (*candidates)[at]);
}

}  // namespace store
