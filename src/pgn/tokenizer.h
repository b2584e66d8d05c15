// The PGN tokenizer: reads PGN text from a byte stream one game per call and
// hands on the game's tag pairs in file order and its movetext as a flat list
// of events. It never fails on malformed text (what it cannot use it skips,
// so a damaged game costs at most itself); only input/output errors of the
// stream are reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pgn/source.h"

namespace pgn {

// One movetext event.
enum class EventKind : uint8_t { SanText, Nag, Comment, VariationStart, VariationEnd };

struct MoveEvent {
  EventKind kind;
  uint8_t nag = 0;   // Nag
  std::string text;  // SanText (move number and trailing !/? removed), Comment (trimmed, never empty)

  static MoveEvent san(std::string t) { return {EventKind::SanText, 0, std::move(t)}; }
  static MoveEvent glyph(uint8_t n) { return {EventKind::Nag, n, {}}; }
  static MoveEvent comment(std::string t) { return {EventKind::Comment, 0, std::move(t)}; }
  static MoveEvent start() { return {EventKind::VariationStart, 0, {}}; }
  static MoveEvent end() { return {EventKind::VariationEnd, 0, {}}; }
  bool operator==(const MoveEvent&) const = default;
};

struct TagPair {
  std::string name;
  std::string value;
  bool operator==(const TagPair&) const = default;
};

// One game as the tokenizer delivers it; the result token is not part of it.
struct RawGame {
  std::vector<TagPair> tags;
  std::vector<MoveEvent> events;
  bool cut = false;  // ended at one of its bounds (see GameLimits)
};

// Bounds that keep one game's memory small whatever the input holds (a
// small gzip can hold a gigabyte-long comment, or a game that never ends).
// Each is a number of things a game may hold: a game that holds exactly
// that many is whole, and one that holds more is cut where the bound is
// reached. A cut game keeps what was read up to the bound, counts as cut,
// and the rest of it (the text at hand, then its moves up to its result
// token, or up to a line that begins with "[" when it has none) is passed
// over without being kept. Texts hold at most kMaxTextBytes, far above
// anything a real game holds; a game at most kMaxGameBytes, and at most
// kMaxGameEvents tags and events together.
//
// A game's bytes run from its first byte to the end of its result token,
// or, for a game without one, to the end of the input: a game reaches its
// byte bound only when the input holds a further byte of it.
inline constexpr std::size_t kMaxGameBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxGameEvents = 1'000'000;
inline constexpr std::size_t kMaxTextBytes = std::size_t{4} << 20;

// The bounds of one game; tests use small ones.
struct GameLimits {
  std::size_t max_bytes = kMaxGameBytes;    // bytes consumed by the game
  std::size_t max_events = kMaxGameEvents;  // tag pairs plus movetext events
  std::size_t max_text = kMaxTextBytes;     // bytes of one comment, move token, tag name or tag value
};

// What a cut game leaves to pass over: the item it was cut in, and whether
// that was in its tag section.
struct CutRest {
  enum class Item : uint8_t { None, TagName, TagValue, TagTail, Comment, LineComment, EscapeLine, Token };
  Item item = Item::None;
  bool in_tags = false;
  bool operator==(const CutRest&) const = default;
};

// Whether the rest of a cut game is still in the source (a stream as it
// stands), or was taken out of it already (the import's game feed, which
// keeps only the bytes of its games and drops what lies between them).
// Without the rest, a game that ends at its byte bound cannot tell whether
// it went on: there, whether it was cut is what the tokenizer that passed
// over the stream found (last_game_cut).
enum class CutRests : uint8_t { InSource, Removed };

// The byte reader: a read buffer over the source with one byte of
// look-ahead and the line-start flag that escape lines ("%" in column one)
// depend on. An input/output error is kept and reads as end of input; the
// tokenizer reports it when the call ends. A fence (a count of consumed
// bytes) makes the input read as ended there until it is lifted: the
// tokenizer fences each game at its byte bound.
class Lexer {
 public:
  explicit Lexer(ByteSource& source, bool at_line_start = true) : source_(source), at_line_start_(at_line_start) {}

  // The next byte without consuming it, or -1 at end of input.
  int peek() {
    if (pos_ < end_) [[likely]] return buf_[pos_];
    return refill() ? buf_[pos_] : -1;
  }
  // Consumes and returns one byte, or -1 at end of input.
  int next() {
    int c = peek();
    if (c >= 0) {
      ++pos_;
      ++consumed_;
      at_line_start_ = c == '\n';
    }
    return c;
  }

  // Consumes bytes while `keep(byte)` holds, appending them to `out` (when
  // given) up to `limit` bytes in `out`. Scans the buffer in bulk: this is
  // the hot loop of the reader.
  template <class Keep>
  void take_while(Keep keep, std::string* out, std::size_t limit) {
    for (;;) {
      if (pos_ == end_ && !refill()) return;
      const std::size_t begin = pos_;
      std::size_t end = begin;
      std::size_t room = out ? limit - std::min(limit, out->size()) : end_ - begin;
      const std::size_t stop = std::min(end_, begin + room);
      while (end < stop && keep(buf_[end])) ++end;
      if (end > begin) {
        if (out) out->append(reinterpret_cast<const char*>(buf_ + begin), end - begin);
        consumed_ += end - begin;
        at_line_start_ = buf_[end - 1] == '\n';
        pos_ = end;
      }
      if (end < end_ || (out && out->size() >= limit)) return;
    }
  }

  // As take_while into `spill` (cleared first), answering the bytes taken.
  // When the run ends inside the buffer, as nearly every move token does,
  // the answer views the buffer itself and nothing is copied; the view is
  // valid until the next call on the lexer.
  template <class Keep>
  std::string_view take_view(Keep keep, std::string& spill, std::size_t limit) {
    if (pos_ < end_) {
      std::size_t end = pos_;
      while (end < end_ && keep(buf_[end])) ++end;
      if (end < end_ && end - pos_ < limit) {
        const std::string_view run(reinterpret_cast<const char*>(buf_ + pos_), end - pos_);
        if (end > pos_) {
          consumed_ += end - pos_;
          at_line_start_ = buf_[end - 1] == '\n';
          pos_ = end;
        }
        return run;
      }
    }
    spill.clear();
    take_while(keep, &spill, limit);
    return spill;
  }

  // The byte after the fence, without consuming it or lifting the fence;
  // -1 at the end of input. Whether a game at its byte bound goes on.
  int peek_past_fence();

  bool at_line_start() const { return at_line_start_; }
  // Bytes consumed since the lexer was created.
  std::size_t consumed() const { return consumed_; }
  const std::optional<IoError>& error() const { return error_; }

  // Drops a UTF-8 byte-order mark at the very start of the stream.
  void skip_bom();

  // True when the input reads as ended because of the fence, not because
  // the source has ended.
  bool at_fence() const { return consumed_ >= fence_; }

  // Input reads as ended once `consumed` bytes have been consumed in all.
  void set_fence(std::size_t consumed) {
    fence_ = consumed;
    place_fence();
  }
  void lift_fence() {
    fence_ = kNoFence;
    end_ = len_;
  }

 private:
  static constexpr std::size_t kNoFence = ~std::size_t{0};

  bool refill();
  // The end of the usable part of the buffer: its length, or the fence.
  void place_fence() {
    const std::size_t left = fence_ > consumed_ ? fence_ - consumed_ : 0;
    end_ = len_ - pos_ > left ? pos_ + left : len_;
  }

  ByteSource& source_;
  uint8_t buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t end_ = 0;  // pos_ <= end_ <= len_
  std::size_t fence_ = kNoFence;
  std::size_t consumed_ = 0;
  bool at_line_start_;  // an escape line may stand on the first line
  bool eof_ = false;
  std::optional<IoError> error_;
};

// Where a tokenizer starts reading: at the start of a stream, or where
// another tokenizer ended a game (only the line-start flag and the rest of
// a cut game carry over: games are read independently of each other).
struct ReadPoint {
  bool stream_start = true;   // a byte-order mark may come first
  bool at_line_start = true;  // "%" in the first column opens an escape line
  std::optional<CutRest> cut_rest;  // the game before was cut; its rest comes first
};

class PgnTokenizer {
 public:
  explicit PgnTokenizer(ByteSource& source, GameLimits limits = {}, ReadPoint from = {},
                        CutRests rests = CutRests::InSource)
      : lexer_(source, from.at_line_start),
        limits_(limits),
        rests_(rests),
        started_(!from.stream_start),
        cut_rest_(from.cut_rest) {}

  // The next game, none at the end of the games, or the source's error.
  base::Result<std::optional<RawGame>, IoError> next_game();

  // Passes over the next game exactly as next_game reads it (the same bytes
  // consumed, the same error), building nothing: true when there was a
  // game, false at the end of the games. A tokenizer started at read_point()
  // over the bytes consumed since then reads the same games.
  base::Result<bool, IoError> skip_game();

  // Consumes what lies before the next game, keeping none of it: the rest
  // of a cut game, whitespace, escape lines and junk (control bytes, which
  // no tag, move, comment or result begins with: a damaged or binary
  // file's filler), and at the start of the stream a byte-order mark.
  // Every game is read from where this stops; a reader that keeps the
  // stream's bytes (the import's game feed) calls it to learn which bytes
  // it need not keep.
  base::Result<void, IoError> skip_to_game();

  // Whether the last game read or passed over was cut at one of its bounds.
  bool last_game_cut() const { return last_cut_; }
  // Bytes consumed from the source so far.
  std::size_t consumed() const { return lexer_.consumed(); }
  // The reading state at the current position, between two games.
  ReadPoint read_point() const { return {!started_, lexer_.at_line_start(), cut_rest_}; }

 private:
  void skip_ws_raw();
  void skip_to_game_raw();
  // Consumes the rest of a cut game, keeping nothing.
  void pass_cut_rest(CutRest rest);
  // Consumes the byte after a full text that shows it goes on, and cuts
  // the game there. The byte is the game's, not its rest's: a reader of
  // the game's bytes alone (the import's parsers) decides as one that
  // reads on.
  void take_proof();
  // Consumes the rest of a tag whose "[" (and part) has been consumed.
  void pass_tag(CutRest::Item from);
  // Consumes one movetext item; true when it was a result token.
  bool pass_movetext_item(int c);
  // Reads one game into `sink`; false when there was none.
  template <class Sink>
  bool read_game(Sink& sink);
  template <class Sink>
  void read_tag(Sink& sink);
  // Reads one movetext item; false when a result token ended the game.
  template <class Sink>
  bool read_movetext_item(int c, Sink& sink);

  Lexer lexer_;
  GameLimits limits_;
  CutRests rests_;
  bool started_ = false;
  std::optional<CutRest> cut_rest_;  // the last game was cut; its rest is still to pass over
  CutRest::Item open_ = CutRest::Item::None;  // the item being read, until it ends
  bool text_cut_ = false;                     // a text of the game is longer than max_text
  bool last_cut_ = false;
  std::string scratch_;
  std::string value_scratch_;
};

}  // namespace pgn
