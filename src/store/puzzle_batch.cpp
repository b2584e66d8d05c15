/*
 * Turns a batch of puzzle records into sorted rows for the puzzle tables, then merges those rows
 * in one write transaction. Small overloads let one template handle both record forms, views of a
 * row and decoded metadata. Replay runs first, in parallel, and fills a shared key array; a serial
 * pass then assigns ids and collects rows, which are sorted last. The rows hold views into the
 * batch's buffers and records, so each buffer is complete before views into it are made. A text
 * arena at the end keeps copied strings at fixed addresses until it is cleared.
 */
#include "store/internal/puzzle_batch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <numeric>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "core/binary.h"
#include "core/records.h"
#include "store/internal/puzzle_replay.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// Length of a rating key: 5 digits, NUL, 8 hex digits.
constexpr size_t kRatingKeyLength = 14;

// The two forms of a record, seen alike by the preparation.
std::string_view fen_of(const PuzzleRowView& r) { return r.fen; }
std::string_view fen_of(const core::PuzzleMeta& p) { return p.fen; }
uint16_t rating_of(const PuzzleRowView& r) { return r.rating; }
uint16_t rating_of(const core::PuzzleMeta& p) { return p.rating; }

template <class F>
void each_move(const PuzzleRowView& r, F&& f) {
  for_each_piece(r.moves, f);
}
template <class F>
void each_move(const core::PuzzleMeta& p, F&& f) {
  for (const std::string& m : p.moves) f(std::string_view(m));
}
template <class F>
void each_theme(const PuzzleRowView& r, F&& f) {
  for_each_piece(r.themes, f);
}
template <class F>
void each_theme(const core::PuzzleMeta& p, F&& f) {
  for (const std::string& t : p.themes) f(std::string_view(t));
}

// The record layout of core::encode_puzzle_meta, written from a row's
// fields: a list field is its piece count, then each piece.
template <class Sink>
void put_list(Sink& s, std::string_view list) {
  // The count is written before the pieces, so the list is walked twice; both walks use the same
  // splitter, which keeps the count equal to the pieces that follow.
  size_t n = 0;
  for_each_piece(list, [&](std::string_view) { ++n; });
  s.count(n);
  for_each_piece(list, [&](std::string_view piece) { s.str(piece); });
}

template <class Sink>
void put_row(Sink& s, const PuzzleRowView& r) {
  s.str(r.source_id);
  s.str(r.fen);
  put_list(s, r.moves);
  s.u16(r.rating);
  s.u16(r.rating_deviation);
  s.i16(r.popularity);
  s.u32(r.nb_plays);
  put_list(s, r.themes);
  s.str(r.game_url);
  put_list(s, r.opening_tags);
}

// Runs put_row twice, once to measure and once to write into exactly that much new space at the
// end of `out`. Both passes must emit the same fields, which is why they share put_row.
void append_encoded(const PuzzleRowView& r, std::vector<uint8_t>& out) {
  core::SizeCounter counter;
  put_row(counter, r);
  const size_t at = out.size();
  out.resize(at + counter.size());
  core::Writer w(out.data() + at);
  put_row(w, r);
}

void append_encoded(const core::PuzzleMeta& p, std::vector<uint8_t>& out) {
  const std::vector<uint8_t> bytes = core::encode_puzzle_meta(p);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Every record's positions into `out.keys`, on the pool.
template <class Record>
void replay_all(std::span<const Record> records, PuzzleBatchRows& out) {
  const size_t n = records.size();
  // Prefix sums giving each record its own stretch of `keys`, with one slot per move and one for
  // the starting position. Records of 2 and 3 moves give offsets 0, 3, 7.
  out.first_key.resize(n + 1);
  out.first_key[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t moves = 0;
    each_move(records[i], [&](std::string_view) { ++moves; });
    out.first_key[i + 1] = out.first_key[i] + moves + 1;
  }
  out.keys.resize(out.first_key[n]);
  out.played.resize(n);
  out.complete.resize(n);
  // The offsets and array sizes are fixed before this loop, so each record writes just its own
  // slots and the tasks need no lock.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 64), [&](const tbb::blocked_range<size_t>& range) {
    std::vector<std::string_view> moves;
    for (size_t i = range.begin(); i < range.end(); ++i) {
      moves.clear();
      each_move(records[i], [&](std::string_view m) { moves.push_back(m); });
      bool complete = false;
      out.played[i] = static_cast<uint32_t>(
          replay_puzzle_keys(fen_of(records[i]), moves, out.keys.data() + out.first_key[i], complete));
      out.complete[i] = complete;
    }
  });
}

template <class Record>
void prepare(std::span<const Record> records, uint32_t first_id, PuzzleBatchRows& out) {
  replay_all(records, out);

  out.encoded.clear();
  out.puzzles.clear();
  out.rating_keys.clear();
  out.ratings.clear();
  out.themes.clear();
  out.theme_counts.clear();
  out.positions.clear();
  out.stats = {};

  // Offsets rather than views, because `encoded` may move its bytes while it grows.
  std::vector<size_t> ends;  // per stored record: where its bytes end
  std::vector<std::pair<uint16_t, uint32_t>> rated;
  // Per theme name: its ids (ascending, each once) and its entry count.
  absl::flat_hash_map<std::string_view, uint32_t> theme_index;
  std::vector<std::string_view> names;
  std::vector<std::vector<uint32_t>> theme_ids;
  std::vector<uint32_t> counts;
  // Advances just for stored records, so a skipped one leaves no gap: if the second of three is
  // skipped, the others take first_id and first_id + 1.
  uint32_t id = first_id;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const uint32_t played = out.played[i];
    // Tested before anything is appended, so a skipped record leaves no row in any table.
    if (played == 0) {
      ++out.stats.skipped;
      continue;
    }
    if (!out.complete[i]) ++out.stats.truncated;
    append_encoded(r, out.encoded);
    ends.push_back(out.encoded.size());
    rated.emplace_back(rating_of(r), id);
    each_theme(r, [&](std::string_view theme) {
      // A new name takes the next index, which is also its place in `names`, `theme_ids` and
      // `counts`; the three must grow together.
      const auto [at, added] = theme_index.try_emplace(theme, static_cast<uint32_t>(names.size()));
      if (added) {
        names.push_back(theme);
        theme_ids.emplace_back();
        counts.push_back(0);
      }
      std::vector<uint32_t>& ids = theme_ids[at->second];
      // A theme listed twice in one record is one pair of the multimap.
      if (ids.empty() || ids.back() != id) ids.push_back(id);
      // Counts listings, not pairs: a record naming one theme twice adds one id above but 2 here.
      // The consistency check counts the same way.
      ++counts[at->second];
    });
    const uint64_t* keys = out.keys.data() + out.first_key[i];
    for (uint32_t ply = 0; ply < played; ++ply) {
      // Packs id and ply into one value, the ply in the low 16 bits: puzzle 3 at ply 2 gives 3 *
      // 65536 + 2 = 196610. The id is widened first, as a 32-bit product would overflow from id
      // 65536 on.
      out.positions.emplace_back(keys[ply], uint64_t{id} * 65536 + (ply % 65536));
    }
    out.stats.positions_indexed += played;
    ++out.stats.puzzles;
    ++id;
  }
  out.next_id = id;

  out.puzzles.reserve(ends.size());
  // Record k spans from the previous end to its own: ends 40 and 90 give bytes 0 to 40 and 40 to
  // 90. Stored records have consecutive ids, so first_id + k is the id given above.
  for (size_t k = 0; k < ends.size(); ++k) {
    const size_t begin = k == 0 ? 0 : ends[k - 1];
    out.puzzles.emplace_back(first_id + k, zelk::ByteView(out.encoded.data() + begin, ends[k] - begin));
  }

  // Rating keys sort as (rating, id) do.
  std::sort(rated.begin(), rated.end());
  out.rating_keys.reserve(rated.size() * kRatingKeyLength);
  // The whole key string is built before views into it are taken below. Key k then starts at k *
  // 14, which holds only while each key has exactly that length.
  for (const auto& [rating, puzzle] : rated) append_rating_key(out.rating_keys, rating, puzzle);
  out.ratings.reserve(rated.size());
  for (size_t k = 0; k < rated.size(); ++k) {
    out.ratings.emplace_back(std::string_view(out.rating_keys).substr(k * kRatingKeyLength, kRatingKeyLength),
                             rated[k].second);
  }

  // Sorts indexes instead of names, so that the three parallel arrays stay aligned. Each id list
  // is already ascending, so walking the names in order yields (theme, id) order without sorting
  // the pairs.
  std::vector<uint32_t> by_name(names.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  for (uint32_t k : by_name) {
    for (uint32_t puzzle : theme_ids[k]) out.themes.emplace_back(names[k], puzzle);
    out.theme_counts.emplace_back(names[k], counts[k]);
  }

  // Positions were collected in id order; insert_sorted needs them by key, then by occurrence.
  tbb::parallel_sort(out.positions.begin(), out.positions.end());
}

}  // namespace

void prepare_puzzle_rows(std::span<const PuzzleRowView> records, uint32_t first_id, PuzzleBatchRows& out) {
  prepare(records, first_id, out);
}

void prepare_puzzle_rows(std::span<const core::PuzzleMeta> records, uint32_t first_id, PuzzleBatchRows& out) {
  prepare(records, first_id, out);
}

std::vector<uint8_t> encode_puzzle_row(const PuzzleRowView& row) {
  std::vector<uint8_t> out;
  append_encoded(row, out);
  return out;
}

// The position index is by far the largest merge (its keys reach leaves
// all over the table), and the tables are independent trees, so it is
// merged on a thread of its own while the other tables are written here.
// (Not on the pool: the pool prepares the next batch meanwhile, and a merge
// queued behind that work would hold up the whole write.)
Result<void> write_puzzle_rows(zelk::Database& store, const PuzzleBatchRows& rows) {
  auto txn = TRY(store.begin_write());
  {
    auto meta = TRY(txn.open_table(tables::kMeta));
    auto puzzles = TRY(txn.open_table(tables::kPuzzles));
    auto by_rating = TRY(txn.open_table(tables::kPuzzleByRating));
    auto by_theme = TRY(txn.open_multimap_table(tables::kPuzzleByTheme));
    auto counts = TRY(txn.open_table(tables::kPuzzleThemeCounts));
    auto hash = TRY(txn.open_multimap_table(tables::kPuzzleHash));
    // Both are set by the merge thread and read after it has been joined, so they need no lock.
    std::optional<Error> hash_failure;
    std::exception_ptr hash_thrown;
    auto rest = [&]() -> Result<void> {
      // The jthread joins in its destructor, so the lambda cannot return before the merge ends,
      // even when a TRY below leaves early. The tables and `rows` therefore outlive the thread's
      // use of them.
      std::jthread beside([&] {
        // An exception leaving a thread's function would end the process, so it is carried over
        // and rethrown on the calling thread.
        try {
          if (auto done = hash.insert_sorted(rows.positions); !done) hash_failure = Error(std::move(done).error());
        } catch (...) {
          hash_thrown = std::current_exception();
        }
      });
      TRY_VOID(puzzles.insert_sorted(rows.puzzles));
      TRY_VOID(by_rating.insert_sorted(rows.ratings));
      TRY_VOID(by_theme.insert_sorted(rows.themes));
      for (const auto& [theme, added] : rows.theme_counts) {
        uint32_t count = 0;
        // The batch knows just its own additions, so they are added to the stored count: 120
        // stored and 5 added gives 120 + 5 = 125. A theme without a row starts from 0.
        if (auto stored = TRY(counts.get(theme))) count = TRY(stored->value());
        TRY(counts.insert(theme, count + added));
      }
      TRY(meta.insert(meta_keys::kNextPuzzleId, uint64_t{rows.next_id}));
      return {};
    };
    auto written = rest();  // the merge beside it has ended here
    // All three outcomes are settled before the commit, so a failure on either side leaves the
    // function with the transaction uncommitted.
    if (hash_thrown) std::rethrow_exception(hash_thrown);
    if (!written) return base::fail(std::move(written).error());
    if (hash_failure) return base::fail(std::move(*hash_failure));
  }
  TRY_VOID(txn.commit());
  return {};
}

std::string_view TextArena::copy(std::string_view text) {
  // Moves on to the first block with room, giving up the rest of the blocks it passes. With 10
  // bytes left, a 12-byte text goes to a later block.
  while (current_ < blocks_.size() && blocks_[current_].second - used_ < text.size()) {
    ++current_;
    used_ = 0;
  }
  if (current_ == blocks_.size()) {
    // A text longer than kBlock gets a block of its own size, so any length fits. Blocks are
    // separate heap arrays, so growth of `blocks_` does not move text already handed out.
    const size_t size = std::max(kBlock, text.size());
    blocks_.emplace_back(std::make_unique<char[]>(size), size);
    used_ = 0;
  }
  char* at = blocks_[current_].first.get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

// Keeps the blocks for reuse. Later copies overwrite them from the front, so views handed out
// earlier must no longer be in use.
void TextArena::clear() {
  current_ = 0;
  used_ = 0;
}

}  // namespace store
