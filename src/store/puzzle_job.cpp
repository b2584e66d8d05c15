/*
 * Makes a private temporary copy of a puzzle file, and runs the batched import over a file path.
 * The copy is an owning object whose destructor deletes the file and its folder, so it must
 * outlive the import that reads it. System, I/O and store errors all come back as plain text.
 */
#include "store/puzzle_job.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/puzzle_csv.h"

namespace store {
namespace {

std::string system_error(int code) { return std::strerror(code); }

// Copies every byte of `from` to `to`; the system's error text on failure.
base::Result<void, std::string> copy_bytes(int from, int to) {
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t got = ::read(from, buf.data(), buf.size());
    // An interrupted read has moved no data, so it is simply repeated.
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(system_error(errno));
    }
    if (got == 0) return {};
    // A write may take fewer bytes than asked: of 1000 read, 600 may go first, and the next pass
    // writes the other 400.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buf.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return base::fail(system_error(errno));
      }
      done += put;
    }
  }
}

}  // namespace

base::Result<PuzzleFileCopy, std::string> PuzzleFileCopy::make(const std::string& source) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::fail(ec.message());
  const std::string prefix = fmt::format("marolin-puzzles-{}", ::getpid());
  std::string folder = (tmp / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in the string itself, so `folder` then holds the real name.
  if (!::mkdtemp(folder.data())) return base::fail(system_error(errno));
  std::string path = folder + "/" + prefix + "-XXXXXX.csv";
  // The 4 is the length of ".csv", which stays behind the replaced X.
  const int out = ::mkostemps(path.data(), 4, O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) {
    // errno is saved first because the cleanup call may overwrite it. No owner exists yet, so the
    // folder is removed by hand.
    const int code = errno;
    ::rmdir(folder.c_str());
    return base::fail(system_error(code));
  }
  // From here on the copy owns the folder and removes it on every failure.
  PuzzleFileCopy copy(std::move(folder), std::move(path));
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int code = errno;
    ::close(out);
    return base::fail(system_error(code));
  }
  auto copied = copy_bytes(in, out);
  ::close(in);
  // Closing can report a late write error. It counts only if copying succeeded, so the first error
  // is the one returned.
  if (::close(out) != 0 && copied) copied = base::fail(system_error(errno));
  if (!copied) return base::fail(std::move(copied).error());
  return copy;
}

PuzzleFileCopy::PuzzleFileCopy(PuzzleFileCopy&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  // A moved-from string may still hold text. Clearing both keeps the old owner's destructor from
  // deleting files that now belong to the new one.
  other.folder_.clear();
  other.path_.clear();
}

PuzzleFileCopy::~PuzzleFileCopy() {
  // Best effort: a copy that cannot be removed is left to the system's
  // cleaning of its temporary folder.
  if (!path_.empty()) ::unlink(path_.c_str());
  // rmdir removes only an empty folder, so the file goes first.
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

base::Result<PuzzleImportStats, std::string> run_puzzle_import(Db& db, const std::string& path,
                                                               std::atomic<uint64_t>& parsed,
                                                               const std::atomic<bool>& cancel,
                                                               PuzzleImportTrace* trace) {
  auto source = open_puzzle_csv(path);
  if (!source) return base::fail(std::move(source.error().message));
  // The stored count is needed on failure, when no statistics are returned, so a local trace
  // stands in if the caller gave none.
  PuzzleImportTrace local;
  PuzzleImportTrace& t = trace ? *trace : local;
  auto stats = db.import_puzzles_batched(**source, kPuzzleBatchSize, [&](uint32_t rows) {
    // The count includes rejected rows and rows not yet stored.
    parsed.store(rows);
    return !cancel.load();
  }, &t);
  // A cancelled run also ends here, as a success with `cancelled` set.
  if (stats) return *stats;
  std::string text = db.failure_text(stats.error());
  if (t.committed.puzzles > 0) text += fmt::format(" ({} puzzels al opgeslagen)", t.committed.puzzles);
  return base::fail(std::move(text));
}

nlohmann::json to_json(const PuzzleImportStats& s) {
  return nlohmann::json{{"cancelled", s.cancelled},
                        {"positions_indexed", s.positions_indexed},
                        {"puzzles", s.puzzles},
                        {"skipped", s.skipped},
                        {"truncated", s.truncated}};
}

}  // namespace store
