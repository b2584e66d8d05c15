/*
 * Checks the puzzle tables against what the stored puzzle records imply. One pass over the records
 * tests the id sequence and, chunk by chunk, decodes and replays them into the expected rows of
 * the other tables. Those rows are sorted as their table is, and each table is then walked once
 * beside them, so missing and unexpected rows come out of a single merge. Differences become text
 * in the report, while store failures end the check as errors.
 */
#include "store/puzzle_check.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "base/number.h"
#include "core/records.h"
#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/puzzle_replay.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "store/puzzle_csv.h"
#include "zelk/zelk.h"

namespace store {
namespace {

constexpr size_t kMaxProblems = 200;
// Records decoded and replayed at a time.
constexpr size_t kChunk = 20000;

class Problems {
 public:
  explicit Problems(std::vector<std::string>& out) : out_(out) {}

  template <class... Args>
  void add(fmt::format_string<Args...> f, Args&&... args) {
    // The list stops at 201 entries, 200 problems and one closing note; adding the note makes the
    // size 201, so neither branch runs again.
    if (out_.size() < kMaxProblems) out_.push_back(fmt::format(f, std::forward<Args>(args)...));
    else if (out_.size() == kMaxProblems) out_.push_back("(further problems not listed)");
  }

 private:
  std::vector<std::string>& out_;
};

// Compares a table's rows, met in ascending order, with the rows expected,
// sorted the same way: each row met is matched or unexpected, and the
// expected rows passed over are missing.
template <class Row, class Less, class Show>
class SortedDiff {
 public:
  SortedDiff(std::string_view table, const std::vector<Row>& expected, Less less, Show show, Problems& problems)
      : table_(table), expected_(expected), less_(less), show_(show), problems_(problems) {}

  // Rows must come in ascending order, since the position in the expected list just moves forward.
  // With 1, 3, 5 expected, meeting 1 matches; meeting 4 reports 3 as missing and 4 as unexpected,
  // and 5 stays pending. A row met twice but expected once is unexpected the second time.
  void met(const Row& row) {
    while (at_ < expected_.size() && less_(expected_[at_], row)) missing(expected_[at_++]);
    // The loop above has ruled out an expected row below this one, so "not less" here means equal
    // and no separate equality is needed.
    if (at_ < expected_.size() && !less_(row, expected_[at_])) {
      ++at_;
    } else {
      problems_.add("{}: unexpected row {}", table_, show_(row));
    }
  }
  // Must be called after the last row; without it, expected rows beyond the table's end would go
  // unreported.
  void finish() {
    while (at_ < expected_.size()) missing(expected_[at_++]);
  }

 private:
  void missing(const Row& row) { problems_.add("{}: missing row {}", table_, show_(row)); }

  std::string_view table_;
  // Held by reference, so the vector must outlive the diff and stay unchanged, already sorted,
  // while rows are met.
  const std::vector<Row>& expected_;
  Less less_;
  Show show_;
  Problems& problems_;
  size_t at_ = 0;
};

template <class Row, class Less, class Show>
SortedDiff<Row, Less, Show> sorted_diff(std::string_view table, const std::vector<Row>& expected, Less less,
                                        Show show, Problems& problems) {
  return SortedDiff<Row, Less, Show>(table, expected, less, show, problems);
}

std::string printable(std::string_view key) {
  std::string out;
  // Reads bytes as unsigned, so UTF-8 bytes of 0x80 and above pass through instead of comparing as
  // negative. The NUL inside a rating key shows as \x00.
  for (unsigned char c : key) {
    if (c < 0x20) out += fmt::format("\\x{:02x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// What the stored puzzles say the other tables must hold.
struct Expected {
  std::vector<std::pair<uint16_t, uint32_t>> ratings;             // (rating, id)
  std::map<std::string, uint32_t> theme_index;                   // name -> its index below
  std::vector<uint32_t> theme_counts;                             // per index: entries
  // A theme listed twice in one record appears here twice, while the table holds the pair once;
  // the repeats are removed before comparing.
  std::vector<std::pair<uint32_t, uint32_t>> theme_pairs;         // (index, id), unsorted
  std::vector<std::pair<uint64_t, uint64_t>> positions;           // (key, occurrence)
};

// Decodes and replays one chunk of stored records into `want`.
void take_chunk(std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& chunk, Expected& want, Problems& problems) {
  // One slot per record, so the parallel loop writes without locks and the serial loop below can
  // take results in id order.
  std::vector<std::optional<core::PuzzleMeta>> records(chunk.size());
  std::vector<std::vector<uint64_t>> keys(chunk.size());
  tbb::parallel_for(size_t{0}, chunk.size(), [&](size_t i) {
    auto record = core::decode_puzzle_meta(chunk[i].second);
    // Leaves the slot empty. The problem is added in the serial loop, because the problem list is
    // shared and has no lock.
    if (!record) return;
    // Comes before the move below, which takes the FEN and moves out of `record`.
    replay_puzzle_keys(record->fen, record->moves, keys[i]);
    records[i] = std::move(*record);
  });
  for (size_t i = 0; i < chunk.size(); ++i) {
    const uint32_t id = chunk[i].first;
    if (!records[i]) {
      problems.add("puzzles: record {} does not decode", id);
      continue;
    }
    const core::PuzzleMeta& p = *records[i];
    want.ratings.emplace_back(p.rating, id);
    for (const std::string& theme : p.themes) {
      const auto [at, added] = want.theme_index.try_emplace(theme, static_cast<uint32_t>(want.theme_counts.size()));
      if (added) want.theme_counts.push_back(0);
      ++want.theme_counts[at->second];
      want.theme_pairs.emplace_back(at->second, id);
    }
    // Such a puzzle adds no expected positions, so a row for it in the hash table will also show
    // as unexpected. Its rating and themes are still expected.
    if (keys[i].empty()) problems.add("puzzles: the FEN of puzzle {} does not read", id);
    for (size_t ply = 0; ply < keys[i].size(); ++ply) {
      want.positions.emplace_back(keys[i][ply], uint64_t{id} * 65536 + (ply % 65536));
    }
  }
  // Empties the chunk so that the caller can refill it.
  chunk.clear();
}

}  // namespace

Result<PuzzleCheckReport> check_puzzles(const Db& db) {
  PuzzleCheckReport report;
  // Writes straight into report.problems, so what is found is already in the report when it is
  // returned.
  Problems problems(report.problems);
  auto txn = TRY(engine_of(db).begin_read());
  auto meta = TRY(txn.open_table(tables::kMeta));
  auto puzzles = TRY(txn.open_table(tables::kPuzzles));
  auto by_rating = TRY(txn.open_table(tables::kPuzzleByRating));
  auto by_theme = TRY(txn.open_multimap_table(tables::kPuzzleByTheme));
  auto counts = TRY(txn.open_table(tables::kPuzzleThemeCounts));
  auto hash = TRY(txn.open_multimap_table(tables::kPuzzleHash));
  report.next_puzzle_id = TRY(read_meta(meta, meta_keys::kNextPuzzleId));
  report.filters_built = TRY(meta_is(meta, meta_keys::kPuzzleFiltersBuilt, 1));
  report.puzzles = puzzles.len();
  report.positions = hash.len();
  report.themes = counts.len();

  // Ids without gaps, the last one just below next_puzzle_id. (The first
  // is 0 unless the counter was set before the first import.)
  Expected want;
  {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> chunk;
    // Empty until the first id is met, so the sequence may start anywhere. Held in 64 bits so that
    // the highest 32-bit id plus one does not wrap to 0.
    std::optional<uint64_t> expect;
    auto range = TRY(puzzles.iter());
    while (auto item = TRY(range.next())) {
      const uint32_t id = TRY(item->first.value());
      if (id >= report.next_puzzle_id) problems.add("puzzles: id {} is not below next_puzzle_id {}", id, report.next_puzzle_id);
      if (expect && id != *expect) problems.add("puzzles: id {} where {} was expected", id, *expect);
      // Continues from the id met, not the one expected, so a gap is reported once: ids 0, 1, 4, 5
      // give one problem, at 4.
      expect = uint64_t{id} + 1;
      const zelk::ByteView bytes = TRY(item->second.value());
      // Copies the bytes, because a chunk is decoded after the range has moved on.
      chunk.emplace_back(id, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      if (chunk.size() == kChunk) take_chunk(chunk, want, problems);
    }
    // Takes the last, partly filled chunk; an empty one adds nothing.
    take_chunk(chunk, want, problems);
    if (!expect && report.next_puzzle_id != 0) {
      problems.add("puzzles: none stored, next_puzzle_id is {}", report.next_puzzle_id);
    } else if (expect && *expect < report.next_puzzle_id) {
      // Covers a counter too far ahead: a last id of 6 makes `expect` 7, so next_puzzle_id 10 is
      // reported. A counter too low was already reported for each id that is not below it.
      problems.add("puzzles: the last id is {}, next_puzzle_id is {}", *expect - 1, report.next_puzzle_id);
    }
  }

  if (report.filters_built) {
    std::sort(want.ratings.begin(), want.ratings.end());
    auto diff = sorted_diff(
        "puzzle_by_rating", want.ratings, std::less<>(),
        [](const auto& row) { return fmt::format("{} -> {}", printable(rating_key(row.first, row.second)), row.second); },
        problems);
    auto range = TRY(by_rating.iter());
    while (auto item = TRY(range.next())) {
      const std::string_view key = TRY(item->first.value());
      const uint32_t id = TRY(item->second.value());
      // A key of the right form for its value reads back as (rating, id).
      const std::optional<uint16_t> rating =
          key.size() == 14 && key[5] == '\0' ? base::decimal<uint16_t>(key.substr(0, 5)) : std::nullopt;
      // Encoding the parsed rating and id again and comparing whole keys also tests the id part,
      // which is not parsed. Rating 1500 with id 12 must begin with "01500" and a NUL. A row
      // failing this skips the diff, so the row expected in its place is reported as missing too.
      if (!rating || rating_key(*rating, id) != key) {
        problems.add("puzzle_by_rating: row {} -> {} is not a rating key of its id", printable(key), id);
        continue;
      }
      diff.met({*rating, id});
    }
    diff.finish();
  }

  if (report.filters_built) {
    // Theme names by rank in name order; the pairs as (rank, id), which
    // sort as the table's (name, id) do.
    std::vector<uint32_t> rank(want.theme_counts.size());
    std::vector<const std::string*> names;
    for (const auto& [name, index] : want.theme_index) {
      rank[index] = static_cast<uint32_t>(names.size());
      names.push_back(&name);
    }
    for (auto& pair : want.theme_pairs) pair.first = rank[pair.first];
    tbb::parallel_sort(want.theme_pairs.begin(), want.theme_pairs.end());
    // std::unique drops just neighbouring repeats, so the sort has to come first.
    want.theme_pairs.erase(std::unique(want.theme_pairs.begin(), want.theme_pairs.end()), want.theme_pairs.end());
    auto diff = sorted_diff(
        "puzzle_by_theme", want.theme_pairs, std::less<>(),
        [&](const auto& row) { return fmt::format("{} -> {}", printable(*names[row.first]), row.second); }, problems);
    auto range = TRY(by_theme.range(zelk::RangeBounds::all()));
    while (auto item = TRY(range.next())) {
      const std::string theme(TRY(item->first.value()));
      auto values = TRY(item->second.values());
      const auto known = want.theme_index.find(theme);
      TRY_VOID(values.for_each_decoded([&](uint32_t id) {
        // A theme that no record names has no rank to compare by, so its rows are reported
        // directly and the diff's position is left alone.
        if (known == want.theme_index.end()) problems.add("puzzle_by_theme: unexpected row {} -> {}", printable(theme), id);
        else diff.met({rank[known->second], id});
      }));
    }
    diff.finish();
  }

  if (report.filters_built) {
    std::vector<std::pair<std::string, uint32_t>> expected;
    // The map yields names in ascending order, so the list needs no sort. The counts include
    // repeated listings within a record, as the import's do.
    for (const auto& [name, index] : want.theme_index) expected.emplace_back(name, want.theme_counts[index]);
    auto diff = sorted_diff(
        "puzzle_theme_counts", expected, std::less<>(),
        [](const auto& row) { return fmt::format("{} -> {}", printable(row.first), row.second); }, problems);
    auto range = TRY(counts.iter());
    while (auto item = TRY(range.next())) diff.met({std::string(TRY(item->first.value())), TRY(item->second.value())});
    diff.finish();
  }

  {
    // Compared even when the filter tables are not built, since the positions do not depend on
    // them.
    tbb::parallel_sort(want.positions.begin(), want.positions.end());
    auto diff = sorted_diff(
        "puzzle_hash", want.positions, std::less<>(),
        [](const auto& row) {
          // Undoes the packing of the occurrence: 196610 >> 16 is puzzle 3 and the low 16 bits are
          // ply 2.
          return fmt::format("{:#018x} -> puzzle {} ply {}", row.first, row.second >> 16, row.second & 0xFFFF);
        },
        problems);
    auto range = TRY(hash.range(zelk::RangeBounds::all()));
    while (auto item = TRY(range.next())) {
      const uint64_t key = TRY(item->first.value());
      auto values = TRY(item->second.values());
      // Keys ascend, and so must the values under each key; together they give the (key,
      // occurrence) order the diff relies on.
      TRY_VOID(values.for_each_decoded([&](uint64_t value) { diff.met({key, value}); }));
    }
    diff.finish();
  }
  return report;
}

}  // namespace store
