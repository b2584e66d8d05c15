// Theme facets: how many puzzles match a filter and which other themes occur
// among them. The unfiltered answer is the stored theme counts; a filtered
// one counts the themes of at most kFacetSample matching records, so a
// request's work is bounded however many puzzles match.
#include <algorithm>
#include <deque>
#include <string_view>
#include <optional>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>

#include "base/side_by_side.h"
#include "core/records.h"
#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/tables.h"
#include "store/internal/thread_rng.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// Count descending, then name ascending byte for byte.
void sort_facets(std::vector<ThemeFacet>& facets) {
  std::sort(facets.begin(), facets.end(), [](const ThemeFacet& a, const ThemeFacet& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
}

// The first kFacetSample ids after a partial Fisher-Yates shuffle: a
// uniform sample without replacement.
void sample(std::vector<uint32_t>& ids) {
  if (ids.size() <= kFacetSample) return;
  auto& rng = thread_rng();
  for (size_t i = 0; i < kFacetSample; ++i) {
    const size_t r = std::uniform_int_distribution<size_t>(0, ids.size() - i - 1)(rng);
    std::swap(ids[i], ids[i + r]);
  }
  ids.resize(kFacetSample);
}

// Occurrences per theme name, counted from views that live only while
// their record is read: a name is copied once, when first met.
struct ThemeCounts {
  absl::flat_hash_map<std::string_view, uint32_t> by_name;
  std::deque<std::string> names;

  void add(std::string_view theme) {
    if (auto at = by_name.find(theme); at != by_name.end()) {
      ++at->second;
      return;
    }
    by_name.emplace(names.emplace_back(theme), 1);
  }
};

}  // namespace

Result<std::vector<ThemeFacet>> Db::puzzle_theme_catalogue() const {
  auto txn = TRY(engine_of(*this).begin_read());
  auto counts = TRY(txn.open_table(tables::kPuzzleThemeCounts));
  std::vector<ThemeFacet> facets;
  auto range = TRY(counts.iter());
  while (auto item = TRY(range.next())) {
    facets.push_back(ThemeFacet{std::string(TRY(item->first.value())), TRY(item->second.value())});
  }
  sort_facets(facets);
  return facets;
}

Result<std::pair<uint64_t, std::vector<ThemeFacet>>> Db::puzzle_facets(const PuzzleFilter& filter) const {
  using Answer = std::pair<uint64_t, std::vector<ThemeFacet>>;
  auto candidates = TRY(puzzle_candidates(filter));
  if (!candidates) {
    uint64_t total;
    {
      auto txn = TRY(engine_of(*this).begin_read());
      total = TRY(txn.open_table(tables::kPuzzles)).len();
    }
    return Answer(total, TRY(puzzle_theme_catalogue()));
  }

  const uint64_t total = candidates->size();
  std::vector<uint32_t>& ids = *candidates;
  sample(ids);
  std::sort(ids.begin(), ids.end());
  const std::unordered_set<std::string_view> own(filter.themes.begin(), filter.themes.end());
  // A large sample is read in parts side by side, each counting on its own.
  const size_t parts = std::clamp<size_t>(ids.size() / 1024, 1, 8);
  const size_t per_part = (ids.size() + parts - 1) / parts;
  std::vector<ThemeCounts> part_counts(parts);
  TRY_VOID(base::side_by_side(parts, [&](size_t p) -> Result<void> {
    const size_t begin = std::min(ids.size(), p * per_part);
    const size_t end = std::min(ids.size(), begin + per_part);
    if (begin == end) return {};
    auto txn = TRY(engine_of(*this).begin_read());
    auto puzzles = TRY(txn.open_table(tables::kPuzzles));
    std::optional<Error> failure;
    // Only the themes are kept of a record, but the whole record is checked
    // as a full decode checks it, so a damaged one fails the answer alike.
    std::vector<std::string_view> themes;
    // Ascending ids are read in one walk down the table.
    TRY_VOID(puzzles.get_sorted(std::span<const uint32_t>(ids).subspan(begin, end - begin),
                                [&](size_t, zelk::ByteView value) {
                                  if (auto read = core::decode_puzzle_themes(value, themes); !read) {
                                    failure = Error(read.error());
                                    return false;
                                  }
                                  for (std::string_view theme : themes) {
                                    if (!own.contains(theme)) part_counts[p].add(theme);
                                  }
                                  return true;
                                }));
    if (failure) return base::fail(std::move(*failure));
    return {};
  }));
  absl::flat_hash_map<std::string, uint32_t> counts;
  for (const ThemeCounts& part : part_counts) {
    for (const auto& [name, count] : part.by_name) counts[std::string(name)] += count;
  }
  std::vector<ThemeFacet> facets;
  facets.reserve(counts.size());
  for (auto& [name, count] : counts) facets.push_back(ThemeFacet{name, count});
  sort_facets(facets);
  return Answer(total, std::move(facets));
}

}  // namespace store
