// Public header of store.
// The pieces of the puzzle-import job that work on files and the store:
// the private copy of the chosen file that the job reads, and the import
// run over that copy with the job's progress counter and cancel flag. The
// job record, its command and its routes wrap these.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "store/puzzle_types.h"

namespace store {

class Db;

// A copy of a puzzle file in a folder of its own under the system's
// temporary folder, so the user's file is read once while the job starts
// and never touched again. The folder is made by mkdtemp (0700) and the file
// in it by mkstemps (0600, O_EXCL, O_NOFOLLOW): no other user can see,
// swap or pre-create either, and a symbolic link planted at a name is never
// followed. Both carry "marolin-puzzles-" and the process id in their names.
// The copy and its folder are removed when the owner goes, and at once when
// copying fails; a later start removes what a killed process left, by
// these names (server/dead_temporaries.cpp).
class PuzzleFileCopy {
 public:
  // Copies `source`; fails with the system's error text.
  static base::Result<PuzzleFileCopy, std::string> make(const std::string& source);

  PuzzleFileCopy(PuzzleFileCopy&& other) noexcept;
  PuzzleFileCopy& operator=(PuzzleFileCopy&&) = delete;
  ~PuzzleFileCopy();

  const std::string& path() const { return path_; }

 private:
  PuzzleFileCopy(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}

  std::string folder_;
  std::string path_;
};

// Imports the puzzle file at `path` into `db` in batches of kPuzzleBatchSize:
// every progress call stores its row count in `parsed` and goes on while
// `cancel` is false. Runs on the calling thread (with the replay on the
// data-parallel pool); `parsed` and `cancel` are the only state it shares
// with other threads, which may read and set them at any time. The failure is the text the job shows: the I/O, store
// or encoding error's own text, followed by " ({n} puzzels al opgeslagen)"
// when n > 0 puzzles of earlier batches were stored before it (they stay,
// and a user who retries must know them to be there). `trace`, when given,
// receives the committed statistics and the phase times.
base::Result<PuzzleImportStats, std::string> run_puzzle_import(Db& db, const std::string& path,
                                                               std::atomic<uint64_t>& parsed,
                                                               const std::atomic<bool>& cancel,
                                                               PuzzleImportTrace* trace = nullptr);

// {cancelled, positions_indexed, puzzles, skipped, truncated}
nlohmann::json to_json(const PuzzleImportStats& stats);

}  // namespace store
