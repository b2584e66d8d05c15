// Theme facets: how many puzzles match a filter and which other themes occur
// among them. The unfiltered answer is the stored theme counts; a filtered
// one counts the themes of at most kFacetSample matching records, so a
// request's work is bounded however many puzzles match.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>

#include "core/records.h"
#include "store/db.h"
#include "store/parallel_reads.h"
#include "store/tables.h"
#include "store/thread_rng.h"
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

}  // namespace

Result<std::vector<ThemeFacet>> Db::puzzle_theme_catalogue() const {
  auto txn = TRY(store_->begin_read());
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
      auto txn = TRY(store_->begin_read());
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
  std::vector<absl::flat_hash_map<std::string, uint32_t>> part_counts(parts);
  TRY_VOID(read_side_by_side(parts, [&](size_t p) -> Result<void> {
    const size_t begin = std::min(ids.size(), p * per_part);
    const size_t end = std::min(ids.size(), begin + per_part);
    if (begin == end) return {};
    auto txn = TRY(store_->begin_read());
    auto puzzles = TRY(txn.open_table(tables::kPuzzles));
    std::optional<Error> failure;
    // Ascending ids are read in one walk down the table.
    TRY_VOID(puzzles.get_sorted(std::span<const uint32_t>(ids).subspan(begin, end - begin),
                                [&](size_t, zelk::ByteView value) {
                                  auto record = core::decode_puzzle_meta(value);
                                  if (!record) {
                                    failure = Error(record.error());
                                    return false;
                                  }
                                  for (const std::string& theme : record->themes) {
                                    if (!own.contains(theme)) ++part_counts[p][theme];
                                  }
                                  return true;
                                }));
    if (failure) return base::fail(std::move(*failure));
    return {};
  }));
  absl::flat_hash_map<std::string, uint32_t> counts;
  for (auto& part : part_counts) {
    for (auto& [name, count] : part) counts[name] += count;
  }
  std::vector<ThemeFacet> facets;
  facets.reserve(counts.size());
  for (auto& [name, count] : counts) facets.push_back(ThemeFacet{name, count});
  sort_facets(facets);
  return Answer(total, std::move(facets));
}

}  // namespace store
