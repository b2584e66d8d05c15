// The batched puzzle import: lines read into records, a batch of records
// replayed and prepared on the data-parallel pool, then written in one
// write transaction. A batch is stored whole with `next_puzzle_id` or not
// at all, so a failed or cancelled run leaves whole batches behind.
//
// The run is a pipeline of two batches: while one batch is written on a
// thread of its own (a write transaction begins and ends on one thread),
// this thread reads and prepares the next. Rows count as read as they are
// read, with a progress call and the cancel test at every 500th, so the
// caller hears of a batch while it fills. What is stored stays that of
// storing one batch after the other: a cancel or a read failure seen while
// the next batch fills lets the write in hand finish and drops the batch
// being filled; a failed write ends the run with its error.
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/puzzle_batch.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/puzzle_csv.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void add_stats(PuzzleImportStats& into, const PuzzleImportStats& batch) {
  into.puzzles += batch.puzzles;
  into.positions_indexed += batch.positions_indexed;
  into.skipped += batch.skipped;
  into.truncated += batch.truncated;
}

// One batch as read: its records (views into its own copy of their
// lines), how reading ended, and its prepared rows.
struct BatchSlot {
  TextArena text;
  std::vector<PuzzleRowView> records;
  std::optional<pgn::IoError> read_error;
  bool end = false;
  bool cancelled = false;  // the caller asked to stop at the last row read
  PuzzleBatchRows rows;
};

// The same view into a copy of the text it points into.
std::string_view moved(std::string_view view, std::string_view from, std::string_view to) {
  if (view.empty()) return {};  // also a field the row does not have
  return to.substr(static_cast<size_t>(view.data() - from.data()), view.size());
}

// Turns lines into data rows: the header (only as the very first line) and
// blank lines are no rows; a line that is not UTF-8 is a rejected row like
// one that does not read as a record, so one bad line costs one puzzle
// rather than the rest of the collection.
class RowReader {
 public:
  explicit RowReader(pgn::ByteSource& source) : lines_(source) {}

  // Reads rows into `slot` until it holds `size` records, the input ends, a
  // read fails or `row_read`, called with every data row (true when it was
  // rejected), answers false. The answer for the row that fills the batch
  // comes before the batch is full, so a stop there drops even a full batch.
  template <class RowRead>
  void take(BatchSlot& slot, size_t size, RowRead& row_read) {
    slot.text.clear();
    slot.records.clear();
    slot.read_error.reset();
    slot.end = false;
    slot.cancelled = false;
    while (slot.records.size() < size) {
      auto line = lines_.next();
      if (!line) {
        slot.read_error = std::move(line).error();
        return;
      }
      if (!*line) {
        slot.end = true;
        return;
      }
      const std::string_view text = **line;
      const bool first = first_;
      first_ = false;
      if (first && text.starts_with("PuzzleId,")) continue;
      bool rejected = true;
      if (is_utf8_line(text)) {
        if (is_blank_line(text)) continue;
        if (auto record = read_puzzle_row(text)) {
          rejected = false;
          // The line buffer is reused: the record keeps a copy of its line.
          const std::string_view kept = slot.text.copy(text);
          PuzzleRowView& r = slot.records.emplace_back(*record);
          for (std::string_view* field : {&r.source_id, &r.fen, &r.moves, &r.themes, &r.game_url, &r.opening_tags}) {
            *field = moved(*field, text, kept);
          }
        }
      }
      if (!row_read(rejected)) {
        slot.cancelled = true;
        return;
      }
    }
  }

 private:
  PuzzleLineReader lines_;
  bool first_ = true;
};

}  // namespace

Result<PuzzleImportStats> Db::import_puzzles_batched(pgn::ByteSource& source, uint32_t batch_size,
                                                     PuzzleProgress on_progress, PuzzleImportTrace* trace) {
  PuzzleImportTrace local;
  PuzzleImportTrace& t = trace ? *trace : local;
  t = {};
  uint32_t next_id;
  {
    auto txn = TRY(engine_of(*this).begin_read());
    auto meta = TRY(txn.open_table(tables::kMeta));
    next_id = static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextPuzzleId)));
  }
  const size_t size = std::max<uint32_t>(batch_size, 1);
  RowReader reader(source);
  PuzzleImportStats& stats = t.committed;
  uint32_t rows = 0;

  // Counts a data row as read, with the progress calls; false when the
  // caller asked to stop. A rejected row counts as skipped when it is read.
  auto row_read = [&](bool rejected) {
    stats.skipped += rejected;
    ++rows;
    return rows % kPuzzleProgressEvery != 0 || !on_progress || on_progress(rows);
  };
  auto take = [&](BatchSlot& slot) {
    const auto started = Clock::now();
    reader.take(slot, size, row_read);
    t.read_seconds += seconds_since(started);
  };
  auto prepare = [&](BatchSlot& slot, uint32_t first_id) {
    if (slot.records.empty()) return;
    const auto started = Clock::now();
    prepare_puzzle_rows(std::span<const PuzzleRowView>(slot.records), first_id, slot.rows);
    t.replay_seconds += seconds_since(started);
  };
  auto stopped = [](const BatchSlot& slot) { return slot.cancelled || slot.read_error.has_value(); };

  BatchSlot slots[2];
  BatchSlot* current = &slots[0];
  BatchSlot* next = &slots[1];
  take(*current);
  if (!stopped(*current)) prepare(*current, next_id);
  for (;;) {
    if (current->cancelled) {
      stats.cancelled = true;
      return stats;
    }
    if (current->read_error) return base::fail(Error(std::move(*current->read_error)));
    if (current->records.empty()) break;
    const bool more = !current->end;
    const uint32_t after = current->rows.next_id;
    // Until get(), the write shares the slot's rows.
    auto writing = std::async(std::launch::async, [this, rows = &current->rows] {
      const auto started = Clock::now();
      auto written = write_puzzle_rows(engine_of(*this), *rows);
      return std::pair(std::move(written), seconds_since(started));
    });
    if (more) {
      take(*next);
      if (!stopped(*next)) prepare(*next, after);
    }
    auto [written, write_seconds] = writing.get();
    t.write_seconds += write_seconds;
    if (!written) return base::fail(std::move(written).error());
    add_stats(stats, current->rows.stats);
    next_id = after;
    if (!more) break;
    std::swap(current, next);
  }
  if (on_progress) on_progress(rows);
  stats.cancelled = false;
  return stats;
}

Result<void> Db::commit_puzzle_batch(std::span<const core::PuzzleMeta> batch, uint32_t& next_id,
                                     PuzzleImportStats& stats) {
  // The caller's id and statistics move on only once the batch is stored.
  PuzzleBatchRows rows;
  prepare_puzzle_rows(batch, next_id, rows);
  TRY_VOID(write_puzzle_rows(engine_of(*this), rows));
  next_id = rows.next_id;
  add_stats(stats, rows.stats);
  return {};
}

}  // namespace store
