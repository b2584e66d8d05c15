// PGN files as the imports and the PGN viewer meet them: opening a file that
// may be gzip-compressed, counting its games cheaply for a progress bar,
// reading a book's title from its head, taking the PGN file out of a 7z
// archive, making temporary PGN files, and parsing a file for viewing
// without storing it.
//
// Files handed on to an import carry whether they are ours: an import
// deletes its input only when we made it (a temporary file, or a PGN file
// taken out of an archive), never a file of the user. Everything we make
// lives in a private folder of its own (mode 0700) under the system's
// temporary folder, named "marolin-<pid>-XXXXXX", so no name an archive or
// another user chooses can point our writes anywhere else.
//
// Every function blocks on file input and output; callers run them on the
// blocking pool. None keeps state between calls: any thread may call any of
// them at any time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pgn/source.h"
#include "server/game_view.h"

namespace server {

enum class FileErrorCode {
  Io,              // the file system's or the decompressor's failure
  Unpack,          // the 7z archive could not be read, or its PGN file not written
  NoPgnInArchive,  // no PGN file at the archive's top level
  TooLarge,        // the PGN file in the archive exceeds the extraction cap, or the room its folder has
};

// A failure of the PGN file functions; `text` is what the user is shown.
struct FileError {
  FileErrorCode code = FileErrorCode::Io;
  std::string text;

  friend bool operator==(const FileError&, const FileError&) = default;
};

template <class T>
using FileResult = base::Result<T, FileError>;

// A PGN file to read, and whether we made it: only an `owned` file may be
// deleted by whoever consumes it (see remove_owned).
struct PgnFile {
  std::string path;
  bool owned = false;

  friend bool operator==(const PgnFile&, const PgnFile&) = default;
};

// The PGN text of a file: a gzip decoder (every member, to the end of the
// file) when its first two bytes are the gzip magic 1F 8B, else the file's
// bytes unchanged. The name plays no part. A corrupt gzip stream fails at
// the read that meets the damage.
FileResult<std::unique_ptr<pgn::ByteSource>> open_pgn(const std::string& path);

// The tail of the bytes counted so far that may hold the start of a game
// marker split across two reads.
struct CountCarry {
  std::array<uint8_t, 6> bytes{};
  uint8_t size = 0;
};

// Adds to `count` the game markers "[Event " found in carry + chunk, each
// marker once even when split across chunks, and replaces the carry.
void count_games(std::span<const uint8_t> chunk, CountCarry& carry, uint64_t& count);

// The number of "[Event " markers in the file's PGN text, read 64 KiB at a
// time. It is a progress total, not a parse: markers inside comments count,
// games whose first tag is not written exactly so do not.
FileResult<uint64_t> count_pgn_file(const std::string& path);

// The title of a "% BOOKTITLE" line within the first 400 bytes, or none
// (also when the file cannot be read).
std::optional<std::string> peek_booktitle(const std::string& path);

// The largest PGN file taken out of an archive by default: room for the
// biggest reference collections, short of filling a disk from a small
// archive built to expand without end.
inline constexpr uint64_t kMaxExtractBytes = uint64_t{16} << 30;
// The free space an extraction leaves in the folder it writes to: the
// temporary folder is often in memory, or on the disk the system needs.
inline constexpr uint64_t kExtractReserveBytes = uint64_t{1} << 30;

// The bytes the file system holding `folder` has free for this user, or
// the system's error text.
using FreeSpace = std::function<base::Result<uint64_t, std::string>(const std::string& folder)>;

struct TempOptions {
  std::string temp_root;                           // empty: the system's temporary folder
  uint64_t max_bytes = kMaxExtractBytes;           // extraction cap
  uint64_t reserve_bytes = kExtractReserveBytes;   // free space an extraction leaves
  FreeSpace free_space = {};                       // empty: statvfs of the folder
};

// The PGN file to read for `path`: the path itself (not owned) when the
// file does not start with the 7z signature; else the archive's first
// regular file at its top level whose name ends in ".pgn" (any letter
// case), written into a new owned file. Entries in folders, links and
// anything else are passed over, never created. On failure nothing of ours
// is left behind; the archive and every file beside it stay untouched.
//
// The unpacked file may hold at most `max_bytes`, and at most the free
// space of the folder it is written to less `reserve_bytes`. Beyond either
// the extraction fails with TooLarge and a text naming the limit: at once
// when the archive states the entry's size, else when the limit is reached
// while the entry streams out. The free space is asked again every 16 MiB
// written, so a disk that others fill meanwhile stops it too.
FileResult<PgnFile> extract_if_7z(const std::string& path, const TempOptions& options = {});

// A new, empty owned file for PGN text (mode 0600, name
// "marolin-<pid>-XXXXXX.pgn" in a private folder), open for writing in `fd`.
// The caller closes `fd`.
struct NewTempFile {
  PgnFile file;
  int fd = -1;
};
FileResult<NewTempFile> create_temp_pgn(const TempOptions& options = {});

// Deletes an owned file and the private folder it was made in; leaves a
// file that is not owned alone. Failures are ignored.
void remove_owned(const PgnFile& file);

// Removes, from the temporary folder (`options.temp_root`, else the
// system's), the private folders that processes of ours which no longer
// run left there (a process killed mid-import leaves a copy of its input,
// and the temporary folder is often in memory): only a folder named
// exactly "marolin-<pid>-XXXXXX" or "marolin-puzzles-<pid>-XXXXXX", not a
// link, of this user, mode 0700, whose process is gone, and holding only
// the files such a process makes there. Anything else stays: loose files,
// links, other names, another user's folder, a folder of a process that
// still runs, and one holding anything we did not put there. A reused
// process id keeps what it would have named: that is left for a later
// start. Failures are ignored.
void remove_dead_temporaries(const TempOptions& options = {});

// What the views of a preview's games shown with their moves take
// together: about one game view's budget (game_view.h), so that a file of
// many large games (a repertoire in chapters) is no answer of hundreds of
// megabytes. The first game is shown with its moves whatever its view
// takes.
inline constexpr std::size_t kPreviewMovesBytes = kViewBytes;

// The games of a PGN file (plain, gzip or 7z) for viewing, nothing stored,
// as JSON text: {"games": the first `max_games` games, "total": games in
// the whole file, "truncated": total > games listed, "with_moves": how
// many of the games listed are shown with their moves}. Each game is a
// game view (game_view.h: {"cut", "meta", "plies", "tree"}, bounded like
// the view of a stored game, saying so when cut and when the reader cut the
// game). The games are shown with their moves in file order while their
// views fit kPreviewMovesBytes together; from the first that does not fit
// on, games are listed by their header only (a view without its moves).
// A file taken out of an archive for the preview is deleted afterwards.
FileResult<std::string> preview_pgn_file(const std::string& path, uint64_t max_games,
                                         const TempOptions& options = {});

}  // namespace server
