// The game feed's view of the PGN stream (see game_feed.h): a source that
// keeps every byte it hands on until it is taken, so that the bytes of the
// games the cutter passed over go to the parsers. What lies between two
// games is not kept: while the tokenizer skips it, the bytes it has
// consumed are dropped as further bytes are read, and the whole run is then
// replaced by one byte that leaves a reader in the same state (a line feed
// when the run ended a line, else a space). A long run of whitespace or
// junk between games (a small gzip can hold gigabytes of it) is therefore
// never held in memory. Used by the feed's cutter thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "pgn/source.h"
#include "pgn/tokenizer.h"

namespace store {

class KeepingSource final : public pgn::ByteSource {
 public:
  explicit KeepingSource(pgn::ByteSource& source) : source_(source) {}

  // The tokenizer reading from this source: its count of consumed bytes
  // says what a skip may drop. Must be set before begin_skip.
  void watch(const pgn::PgnTokenizer& tokenizer) { tokenizer_ = &tokenizer; }

  base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override;

  // What the tokenizer consumes from stream offset `at` (its count of
  // consumed bytes now) on lies between games, until end_skip.
  void begin_skip(size_t at) { skip_ = Skip{at, at, base_, true}; }
  // The tokenizer stands at the next game, or at the end; `at_line_start`
  // is its line-start state there.
  void end_skip(bool at_line_start);

  // The kept bytes from the end of the last take up to stream offset `end`,
  // which is a game's end (never inside a skipped run).
  std::string take(size_t end);

  // Bytes held: handed on and neither taken nor dropped.
  size_t kept_bytes() const { return kept_.size(); }

 private:
  // Drops what the tokenizer has consumed of the run being skipped.
  void drop_skipped();

  // The last run between games: where it starts, how far it has been
  // dropped, base_ as it was at its start (which still places the bytes
  // before it), and whether it is still being skipped.
  struct Skip {
    size_t start, dropped_to, base;
    bool open;
  };

  pgn::ByteSource& source_;
  const pgn::PgnTokenizer* tokenizer_ = nullptr;
  // Bytes handed on and not taken; stream offset x lies at kept_[x - base_]
  // (for offsets after every dropped run).
  std::string kept_;
  size_t base_ = 0;
  std::optional<Skip> skip_;
};

}  // namespace store
