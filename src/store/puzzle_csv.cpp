// Lines and rows of the puzzle CSV format. See puzzle_csv.h.
#include "store/puzzle_csv.h"

#include <array>
#include <cstring>

#include "base/le.h"
#include "base/number.h"
#include "base/unicode.h"

namespace store {
namespace {

// The pieces of a list field.
std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  for_each_piece(text, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

}  // namespace

std::optional<PuzzleRowView> read_puzzle_row(std::string_view line) {
  // Columns 1 to 10; the 11th and later are ignored.
  std::array<std::string_view, 10> field;
  size_t fields = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    const size_t end = comma == std::string_view::npos ? line.size() : comma;
    if (fields < field.size()) field[fields] = line.substr(start, end - start);
    ++fields;
    if (comma == std::string_view::npos || fields > field.size()) break;
    start = comma + 1;
  }
  if (fields < 9) return std::nullopt;
  if (field[2].find_first_not_of(' ') == std::string_view::npos) return std::nullopt;

  PuzzleRowView r;
  r.source_id = field[0];
  r.fen = field[1];
  r.moves = field[2];
  r.rating = base::decimal<uint16_t>(field[3]).value_or(0);
  r.rating_deviation = base::decimal<uint16_t>(field[4]).value_or(0);
  r.popularity = base::decimal<int16_t>(field[5]).value_or(0);
  r.nb_plays = base::decimal<uint32_t>(field[6]).value_or(0);
  r.themes = field[7];
  r.game_url = field[8];
  if (fields >= 10) r.opening_tags = field[9];
  return r;
}

std::optional<core::PuzzleMeta> parse_puzzle_row(std::string_view line) {
  const auto r = read_puzzle_row(line);
  if (!r) return std::nullopt;
  core::PuzzleMeta p;
  p.source_id = r->source_id;
  p.fen = r->fen;
  p.moves = split_spaces(r->moves);
  p.rating = r->rating;
  p.rating_deviation = r->rating_deviation;
  p.popularity = r->popularity;
  p.nb_plays = r->nb_plays;
  p.themes = split_spaces(r->themes);
  p.game_url = r->game_url;
  p.opening_tags = split_spaces(r->opening_tags);
  return p;
}

bool is_utf8_line(std::string_view line) {
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  const size_t n = line.size();
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) high |= base::load_u64(p + i);
  for (; i < n; ++i) high |= p[i];
  if ((high & 0x8080808080808080ULL) == 0) return true;
  return base::is_valid_utf8(line);
}

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    // Only white space can make a non-empty line blank; a visible ASCII
    // character settles it at once.
    if (static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return base::trim(line).empty();
}

PuzzleLineReader::PuzzleLineReader(pgn::ByteSource& source) : source_(source), buf_(size_t{1} << 18, '\0') {
  static_assert(kMaxPuzzleLineBytes < (size_t{1} << 18), "a line of the longest length must fit the buffer");
}

base::Result<std::optional<std::string_view>, pgn::IoError> PuzzleLineReader::next() {
  using Line = std::optional<std::string_view>;
  // A line, or in its place kOverlongLine when it is too long; the reader
  // goes on after `next_begin`.
  auto yield = [&](size_t stop, size_t next_begin) {
    const bool overlong = passing_ || stop - begin_ > kMaxPuzzleLineBytes;
    const std::string_view line(buf_.data() + begin_, stop - begin_);
    begin_ = next_begin;
    passing_ = false;
    return Line(overlong ? kOverlongLine : line);
  };
  size_t scanned = begin_;
  for (;;) {
    const void* feed = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (feed) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(feed) - buf_.data());
      size_t stop = at;
      if (stop > begin_ && buf_[stop - 1] == '\r') --stop;
      return yield(stop, at + 1);
    }
    if (eof_) {
      if (begin_ == end_ && !passing_) return Line();
      return yield(end_, end_);
    }
    // No line end in what was read. A partial line too long to be a row
    // (with room for a "\r" before its line end) is dropped, and so is
    // everything up to its end; otherwise it moves to the front and the
    // next read comes after it.
    const size_t partial = end_ - begin_;
    if (passing_ || partial > kMaxPuzzleLineBytes + 1) {
      passing_ = true;
      begin_ = end_ = 0;
    } else if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, partial);
      begin_ = 0;
      end_ = partial;
    }
    scanned = end_;
    const size_t got = TRY(source_.read(reinterpret_cast<uint8_t*>(buf_.data() + end_), buf_.size() - end_));
    if (got == 0) eof_ = true;
    end_ += got;
  }
}

}  // namespace store
