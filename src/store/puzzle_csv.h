// Public header of store.
// Reading the public puzzle CSV format: the file opened as one decoded byte
// stream (plain, gzip or zstd, told apart by the first bytes, never by the
// name), its lines counted for the progress bar, and one line read as a
// puzzle record. The import loop itself is Db::import_puzzles_batched.
//
// Rows are split at every comma (the format has no quoting), lists at single
// spaces only, and numbers read strictly: anything that is not an optional
// sign and digits within the field's range reads as 0 and keeps the row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/puzzle_meta.h"
#include "pgn/source.h"

namespace store {

// The decoded content of the file: gzip when it begins with 1F 8B (every
// member read; trailing bytes that do not begin another member are
// ignored, as gzip tools do), zstd when its first four bytes are a zstd
// frame or skippable-frame magic (every frame read, skippable ones passed
// over), else the bytes as they are. A damaged or truncated compressed
// stream fails the read that meets it with the decoder's message. The
// source owns its file and may move to another thread.
base::Result<std::unique_ptr<pgn::ByteSource>, pgn::IoError> open_puzzle_csv(const std::string& path);

// The number of line-feed bytes in the decoded content (a last line without
// one is not counted).
base::Result<uint64_t, pgn::IoError> count_puzzle_csv_lines(const std::string& path);

// One row that reads as a record, as views into its line: the text fields
// as they stand, the three lists as their whole field (pieces between
// single spaces, empty pieces dropped, see for_each_piece), the numbers
// read. The import keeps rows in this form until they are stored, so a row
// costs no allocation of its own.
struct PuzzleRowView {
  std::string_view source_id;
  std::string_view fen;
  std::string_view moves;
  uint16_t rating = 0;
  uint16_t rating_deviation = 0;
  int16_t popularity = 0;
  uint32_t nb_plays = 0;
  std::string_view themes;
  std::string_view game_url;
  std::string_view opening_tags;  // empty when the row has only 9 fields
};

// One line (its ending removed) as a record; none with fewer than 9 fields
// or without moves. The line must be valid UTF-8.
std::optional<PuzzleRowView> read_puzzle_row(std::string_view line);
std::optional<core::PuzzleMeta> parse_puzzle_row(std::string_view line);

// Calls f(piece) for every non-empty piece of a list field, in order; only
// U+0020 separates pieces.
template <class F>
void for_each_piece(std::string_view list, F&& f) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) f(list.substr(start, end - start));
    start = end + 1;
  }
}

// A real row is well under 1 KB. A longer line than this (its line end not
// counted) is no row: the reader passes over it without holding it, so a
// small compressed file holding one endless line costs time, not memory,
// and a batch of rows holds at most this much text per row.
inline constexpr size_t kMaxPuzzleLineBytes = size_t{4} << 10;

// What the line reader yields in place of a line longer than
// kMaxPuzzleLineBytes: one byte that is not UTF-8, so the line is a rejected
// row like any other line that is not UTF-8, and counts as skipped.
inline constexpr std::string_view kOverlongLine = "\xff";

// Lines of a byte stream with their "\n" or "\r\n" removed; a last line
// without a line end is yielded too. A line stays valid until the next call.
class PuzzleLineReader {
 public:
  explicit PuzzleLineReader(pgn::ByteSource& source);

  // The next line, none at the end of the input, or the read failure.
  // An over-long line reads as kOverlongLine.
  base::Result<std::optional<std::string_view>, pgn::IoError> next();

  // Bytes the reader holds: its buffer, which never grows.
  size_t held_bytes() const { return buf_.size(); }

 private:
  pgn::ByteSource& source_;
  std::string buf_;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  bool passing_ = false;  // passing over the rest of an over-long line
};

// True when the line is empty or holds only white space (it must be valid
// UTF-8).
bool is_blank_line(std::string_view line);

// True for well-formed UTF-8, with a fast path for ASCII lines.
bool is_utf8_line(std::string_view line);

}  // namespace store
