// Public header of store, the module of the game database: chess games,
// their headers and move trees, the positions they pass through, openings,
// puzzles and sacrifice candidates, stored in one file and read back as
// lists, searches, the explorer and checks. Store knows chess games and
// positions; it does not know HTTP, JSON answers, the page, or the store
// engine underneath beyond store/internal/, which no caller includes: every
// operation a caller may use is a member of Db below or a function of a Db
// in one of store's public headers (those whose first line says so).
//
// One open game database file. A Db holds the store and nothing else: no
// cache, no counters in memory (only, for measurements, the size the last
// import's position map reached). Every operation runs its own transactions
// (a reading operation one read transaction, a change one write
// transaction, an import one write transaction per batch), so a Db is used
// from several threads at once and shared by counted reference; dropping the
// last reference closes the file cleanly.
//
// Thread contract:
// - Every member may be called from any thread at the same time as any
//   other; the shared_ptr<Db> handle may be copied to and dropped on any
//   thread (the last drop closes the file on that thread). No transaction
//   ever leaves a call: a call begins and ends its transactions on the
//   calling thread.
// - Reading calls (game, game_tree, read_game_tree, stats, for_each_game,
//   the listings, searches and the explorer) never wait: each reads the
//   last commit before it began and sees every import batch whole or not
//   at all.
// - Changing calls take a Db& and are these alone: the members
//   update_meta, delete_game, import_batched, import_puzzles_batched and
//   commit_puzzle_batch; reclassify_openings and rebuild_eco_index
//   (reclassify.h); scan_sacrifice_candidates, whose one write comes after
//   its walk (sacrifice_scan.h); save_sacrifice_evals,
//   set_sacrifice_verdict and set_sacrifice_tags (sacrifice_review.h). Each
//   write transaction waits for the one that runs, and for no longer than
//   it runs: one import batch (up to 50,000 games, or 256 MiB of parsed
//   games), one puzzle batch, one chunk of 512 classifications, one rebuild
//   of the ECO index, one scan's candidates, one batch of evaluations or
//   one verdict or tag list. A change re-reads what it changes inside its
//   own write transaction, so nothing another writer committed in between
//   is undone.
// - Imports into one Db run one after the other: a second import_batched
//   waits until the first has returned. Each batch re-reads the counters it
//   adds to inside its own write transaction.
// - Callers never see the engine underneath: every operation on a game
//   database is a member here or a function of a Db in store's public
//   headers. Store's own code reaches the engine through
//   store/internal/engine.h; tests and benchmarks through DbInternals,
//   which only the tests' support library defines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/game_meta.h"
#include "core/tree.h"
#include "pgn/game_reader.h"
#include "pgn/source.h"
#include "store/error.h"
#include "store/puzzle_types.h"
#include "store/records.h"

namespace store {

// What the parsed games of one import batch may hold before the batch ends
// early (see Db::import_batched).
inline constexpr std::size_t kImportBatchBytes = std::size_t{256} << 20;

// How many bytes longer than its file name a name may be that Db::open
// uses while it creates a new file: the store makes the file whole under
// the hidden name "." + file name + ".new-<process id>-<attempt>" first
// (a process id has at most 7 digits on Linux, an attempt at most 2). A
// caller that checks a name against the file system's limit counts them.
inline constexpr std::size_t kCreatingNameExtra = 1 + 5 + 7 + 1 + 2;

// The page-cache budget a game database is opened with.
inline constexpr uint64_t kCacheBytes = uint64_t{64} << 20;

// The result of one import; counts cover committed batches only.
struct ImportStats {
  uint32_t games = 0;
  uint32_t new_positions = 0;
  uint64_t occurrences = 0;
  uint32_t truncated_games = 0;  // stored without all of their moves (see pgn::ParsedGame::cut)
  bool cancelled = false;
  // Stored whole, but with a main line longer than the position index
  // reaches (kIndexedPositions): a position search does not find its later
  // positions.
  uint32_t partly_indexed_games = 0;

  bool operator==(const ImportStats&) const = default;
};

// The database's counts.
struct DbStats {
  uint64_t games = 0;
  uint64_t unique_positions = 0;
  uint64_t occurrences = 0;

  bool operator==(const DbStats&) const = default;
};

// The id counters an import carries from batch to batch.
struct ImportCounters {
  uint32_t next_game_id = 0;
  uint32_t next_position_id = 0;
  uint64_t occurrences = 0;
};

class Db {
 public:
  using Progress = std::function<void(double)>;
  // Receives the number of games read so far; false asks to stop.
  using ImportProgress = std::function<bool(uint32_t)>;
  // Receives the import's statistics after each committed batch.
  using BatchCommitted = std::function<void(const ImportStats&)>;
  // Receives a game; false stops the walk.
  using GameVisitor = std::function<Result<bool>(uint32_t id, const core::GameMeta&, std::span<const uint8_t> moves)>;

  // Opens or creates the file, adds the tables an older file lacks and
  // passes the store's repair progress on to `progress`.
  static Result<std::shared_ptr<Db>> open_with_progress(const std::string& path, Progress progress);
  static Result<std::shared_ptr<Db>> open(const std::string& path);
  // Opens a database file that exists already, as `open` does; a missing
  // file fails (an I/O error of ENOENT) and nothing is created. For callers
  // that only read or change what is there.
  static Result<std::shared_ptr<Db>> open_existing(const std::string& path);
  // Opens a database file that exists already for reading only, for the
  // tool's reading commands: not one byte of the file is written, from the
  // open to the last drop. A file that was not closed cleanly is read as
  // its last good commit left it (never repaired), or the open fails with
  // the reason; a table an older file lacks reads as empty (nothing is
  // added, so an older file's puzzles are found by rating or theme only
  // once a writing open has indexed them); a missing file fails as in
  // open_existing; a file another open holds for writing fails with
  // "Database already open", and while this one lives, no writing open of
  // the file succeeds. Every changing call fails.
  static Result<std::shared_ptr<Db>> open_read_only(const std::string& path);

  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Reads PGN games from `source` and stores them in batches of
  // `batch_size` (0 counts as 1), one write transaction per batch.
  // `progress` is called after every 500th game read, while its batch
  // fills, and once at the end; false asks to stop, which drops the batch
  // being filled. `committed`, when given, is called after each batch's
  // commit (both on this thread). The next batch is read while one is
  // written, so games of a batch may be reported before the batch ahead of
  // it has been committed. A batch also ends early once its parsed games
  // hold `batch_bytes` (pgn::held_bytes), which bounds an import's memory
  // whatever the input holds: two batches, each at most `batch_bytes` plus
  // one game (at most pgn::kMaxGameBytes of text), and the feed's text
  // read ahead. Waits while another import into this database runs.
  Result<ImportStats> import_batched(pgn::ByteSource& source, uint32_t batch_size, ImportProgress progress,
                                     BatchCommitted committed = {}, std::size_t batch_bytes = kImportBatchBytes);
  // The largest size in bytes the position map of the last import reached
  // (0 before any import): the one part of an import's memory that grows
  // with the database. Safe to call from any thread.
  uint64_t last_import_map_bytes() const { return last_import_map_bytes_.load(std::memory_order_relaxed); }

  // The stored header and move-index bytes, none for an unknown id.
  Result<std::optional<std::pair<core::GameMeta, std::vector<uint8_t>>>> game(uint32_t id) const;
  Result<std::optional<core::GameTree>> game_tree(uint32_t id) const;
  // The same tree as its stored bytes (core/records.h), handed to `read`
  // for as long as the call lasts, without a copy; false, `read` not
  // called, for a game without a tree. For walks over a tree that must not
  // build it (core::walk_encoded_game_tree): a tree may be many times
  // larger in memory than in its record.
  Result<bool> read_game_tree(uint32_t id, const std::function<void(std::span<const uint8_t>)>& read) const;
  Result<DbStats> stats() const;
  // Replaces the header and re-keys its index rows; false for an unknown id.
  Result<bool> update_meta(uint32_t id, core::GameMeta meta);
  // Removes the game, its index rows and occurrences; false for an unknown id.
  Result<bool> delete_game(uint32_t id);
  // Every game in ascending id order, in one read transaction.
  Result<void> for_each_game(const GameVisitor& visitor) const;
  // The classified opening of a game, none without a classification.
  Result<std::optional<OpeningClass>> classified_opening(uint32_t id) const;

  // Puzzles (puzzle_*.cpp). Only the puzzle database is ever filled.

  // Reads puzzle CSV lines from `source` and stores the rows that read as
  // records in batches of `batch_size` (0 counts as 1), one write
  // transaction per batch. `on_progress` is called on this thread after
  // every 500th data row read, while its batch fills, and once at the end;
  // false asks to stop, which drops the batch not yet written. As with
  // import_batched, rows are reported while the batch ahead of them is
  // still being written. A read or store failure ends the run; committed batches
  // stay. `trace`, when given, receives the committed statistics (also on
  // failure) and the time spent per phase.
  Result<PuzzleImportStats> import_puzzles_batched(pgn::ByteSource& source, uint32_t batch_size,
                                                   PuzzleProgress on_progress, PuzzleImportTrace* trace = nullptr);
  // Replays and stores one batch in one write transaction; `next_id` and
  // `stats` move on only when it is committed.
  Result<void> commit_puzzle_batch(std::span<const core::PuzzleMeta> batch, uint32_t& next_id,
                                   PuzzleImportStats& stats);

  // The ids matching the filter, ascending; none for the unfiltered filter
  // (every puzzle), which reads nothing.
  Result<std::optional<std::vector<uint32_t>>> puzzle_candidates(const PuzzleFilter& filter) const;
  // A puzzle drawn uniformly from the whole collection; none when empty.
  Result<std::optional<std::pair<uint32_t, core::PuzzleMeta>>> random_puzzle() const;
  // A puzzle drawn uniformly from the filter's matches; none without any.
  Result<std::optional<std::pair<uint32_t, core::PuzzleMeta>>> random_puzzle_filtered(const PuzzleFilter& filter) const;
  // The number of matches and the other themes among them (count
  // descending, then name); over a sample of kFacetSample matches when
  // there are more.
  Result<std::pair<uint64_t, std::vector<ThemeFacet>>> puzzle_facets(const PuzzleFilter& filter) const;
  // Every theme's count over the whole collection, in facet order.
  Result<std::vector<ThemeFacet>> puzzle_theme_catalogue() const;
  // Every puzzle that passes through the FEN's position (one hit per ply it
  // does so at), counted, with the first `limit` hits in (id, ply) order.
  // An unreadable FEN is a Query error.
  Result<std::pair<size_t, std::vector<PuzzleHit>>> find_puzzles(std::string_view fen, size_t limit) const;

  // A write that failed at the system (a full disk, an I/O error) leaves
  // the store refusing everything through this handle: the allocators may
  // no longer describe the file, which only the repair at the next open
  // puts right. write_failed says whether that happened; write_failure
  // gives the system's text of the failure ("No space left on device"),
  // which later refusals do not repeat. Safe to call from any thread.
  bool write_failed() const;
  std::optional<std::string> write_failure() const;
  // The text of a failed operation on this database as the user reads it:
  // the error's own text, unless a write failed at the system, which the
  // store's later refusals no longer name; then that failure in the
  // system's words ("schrijven naar de database mislukt: No space left on
  // device").
  std::string failure_text(const Error& error) const;
  // Gives up the file of a handle whose write failed, its lock included,
  // so that the file can be opened (and repaired) again while others still
  // hold this handle; every later call on it fails. Writes nothing.
  void release_failed_file();

 private:
  // The engine underneath (store/internal/engine.h).
  struct Engine;
  friend struct EngineAccess;
  // The tests' and benchmarks' way in (defined in tests/support only).
  friend struct DbInternals;

  explicit Db(std::unique_ptr<Engine> engine);
  Result<void> upgrade();

  std::unique_ptr<Engine> engine_;
  // Held by an import for its whole run: an import prepares each batch's
  // game and position ids before its write transaction, from the counters
  // and the position map as the previous batch left them.
  std::mutex import_mutex_;
  std::atomic<uint64_t> last_import_map_bytes_{0};
};

}  // namespace store
