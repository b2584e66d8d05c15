// The walk behind the sacrifice list and the offer histogram (not a public
// header): the filter prepared once per call, the side tables read through
// cursors that move forward with the candidates, and the batches in which
// candidates that passed the tests on stored values wait, with copies of
// their games, while the costly parts of the later tests (the offered
// piece, a window's captures, an opening named from the moves) are worked
// out on all cores. The tests themselves then run in the candidates' order,
// so every answer is the one a plain walk would give.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_group.h>

#include "core/offer_patterns.h"
#include "store/error.h"
#include "store/internal/engine_error.h"
#include "store/internal/forward_cursor.h"
#include "store/internal/game_summary.h"
#include "store/internal/games_table.h"
#include "store/sacrifice_list.h"
#include "store/sacrifice_records.h"
#include "zelk/read_transaction.h"
#include "zelk/table_range.h"

namespace store::sacrifice_walk {

// The filter's texts lower-cased and its pattern read, once per call.
struct Prepared {
  explicit Prepared(const SacFilter& filter);

  bool numbers_pass(int32_t material, std::optional<int32_t> eval_before, std::optional<int32_t> eval_after) const;
  bool tags_pass(const std::vector<std::string>& tags) const;
  // Whether any candidate could fail: without a condition every candidate
  // passes.
  bool any_condition() const;

  const SacFilter& f;
  std::optional<std::string> tag, opening, kind, square;
  std::optional<core::TradePattern> pattern;
  std::optional<char32_t> piece;
};

std::optional<int64_t> swing_of(std::optional<int32_t> eval_before, std::optional<int32_t> eval_after);

// A game's opening as the list shows and the opening filter reads it.
struct OpeningLabel {
  std::string eco;
  std::string name;
  std::string lowered;  // "eco name", lower-cased
};

OpeningLabel make_label(std::string eco, std::string name);
// Two empty texts: no classification and no record at hand.
const OpeningLabel& no_label();
// The catalogue's name for the moves, else the header's texts.
OpeningLabel label_from_record(std::span<const uint8_t> moves, std::string_view eco, std::string_view opening);

using GameCursor = ForwardCursor<zelk::Range<uint32_t, zelk::Bytes>>;
using KeyCursor = ForwardCursor<zelk::Range<uint64_t, zelk::Bytes>, uint64_t>;

// A stretch of sacrifice keys: `from` included, `to` not (none: the end of
// the table).
struct KeySpan {
  uint64_t from = 0;
  std::optional<uint64_t> to;
};

// The tables read beside `sacrifices`, through cursors that move forward
// with the candidates: they come in key order, so the games,
// classifications, verdicts and tags they need lie in the same order.
struct SideTables {
  // Cursors that start at the game and key of `from`, the first key asked.
  static Result<SideTables> open(const zelk::ReadTransaction& txn, uint64_t from = 0);

  // The effective verdict: the user's, else the record's.
  Result<SacVerdict> verdict(uint64_t key, SacVerdict recorded);
  Result<std::vector<std::string>> tag_list(uint64_t key);
  // The game's record read in place, valid until a later game is asked for.
  Result<std::optional<GameSummary>> game(uint32_t id);
  Result<std::optional<OpeningLabel>> classification(uint32_t id);

  GameCursor games;
  GameCursor classes;
  KeyCursor verdicts;
  KeyCursor tags;
};

// A game of a batch, its record copied into the batch.
struct BatchGame {
  uint32_t id = 0;
  std::optional<GameSummary> record;       // none when the game is not stored
  std::optional<OpeningLabel> classified;  // its `opening_class` entry
  std::optional<OpeningLabel> from_moves;  // worked out when the opening filter needs it

  bool stored() const { return record.has_value(); }
  uint16_t lower_rating() const { return record ? std::min(record->white_elo, record->black_elo) : 0; }
  // The label with the record at hand: the classification, else the moves'.
  const OpeningLabel& label() const;
};

// A candidate that passed the tests on stored values, its record copied
// into the batch.
struct BatchItem {
  uint64_t key = 0;
  SacrificeHitRef hit;
  SacVerdict verdict = SacVerdict::Pending;
  std::vector<std::string> tags;
  const BatchGame* game = nullptr;
  std::optional<core::OfferedPiece> offer;  // worked out for a stored game when asked
  bool trade_ok = false;                    // likewise, when a pattern was read
};

// Bytes copied out of the store for one batch, in blocks that never move.
class ByteArena {
 public:
  std::span<const uint8_t> copy(std::span<const uint8_t> bytes);
  void clear();

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  std::vector<std::vector<uint8_t>> blocks_;
  size_t in_use_ = 0;  // blocks holding this batch's bytes
};

// What a batch works out for its items.
struct BatchNeeds {
  bool offer = false;
  bool labels = false;  // games without a classification named from their moves
  bool trade = false;
  bool verdict = true;  // the effective verdict of every item (else only when filtered on)
  bool tags = true;     // the tags of every item (else only when filtered on)
};

// Candidates of `sacrifices` in key order, in batches. While one batch is
// worked out on the pool, the calling thread reads the next one from the
// store, so reading and working out overlap; the batches still come out
// in key order, each complete.
class BatchWalk {
 public:
  static constexpr size_t kBatch = 4096;

  // The candidates whose keys lie in `span`; every key by default.
  static Result<BatchWalk> open(const zelk::ReadTransaction& txn, const Prepared& p, BatchNeeds needs,
                                const KeySpan& span = {});

  BatchWalk(BatchWalk&&) = default;
  BatchWalk& operator=(BatchWalk&&) = delete;
  // Waits for the batch still being worked out.
  ~BatchWalk();

  // The next batch of candidates that pass the verdict, tag and number
  // tests, with their games read and what `needs` asks worked out; empty
  // at the end of the table. A batch lives until the next call.
  Result<const std::vector<BatchItem>*> next();

 private:
  // One batch's candidates with the games and bytes they point into.
  struct Batch {
    std::vector<BatchItem> items;
    std::deque<BatchGame> games;  // items point into it
    ByteArena bytes;              // the records items and games read
  };

  BatchWalk(zelk::Range<uint64_t, zelk::Bytes> range, SideTables side, const Prepared& p, BatchNeeds needs);

  // Reads the next batch from the store, on the calling thread.
  Result<void> fill(Batch& b);
  Result<void> read_game(Batch& b, uint32_t id);
  void work_out(Batch& b);
  void wait();

  zelk::Range<uint64_t, zelk::Bytes> range_;
  SideTables side_;
  const Prepared& p_;
  BatchNeeds needs_;
  std::unique_ptr<Batch> batches_[2];
  std::unique_ptr<tbb::task_group> working_;  // works out batches_[ahead_]
  size_t ahead_ = 0;
  bool busy_ = false;     // a batch is being worked out
  bool started_ = false;
  bool done_ = false;
};

// Up to `parts` spans of equal width in key space that together cover every
// key of `sacrifices`, in key order; none when the table is empty. Parts of a
// call walk side by side in its one read transaction.
Result<std::vector<KeySpan>> split_keys(const zelk::ReadTransaction& txn, size_t parts);

}  // namespace store::sacrifice_walk
