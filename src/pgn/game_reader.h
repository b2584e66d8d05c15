// The `pgn` module, on `core`, reads PGN text (from memory, a descriptor or a
// file, gzip included) into games and writes games back as PGN. It knows no
// game database, no network and no window; this header is its front.
//
// The game builder and reader: turns a game's tag pairs and movetext events
// into a ParsedGame (header, main-line SANs and, only when the movetext was
// annotated, the full tree). No chess rules are checked here: moves stay SAN
// text and are replayed later, so a game with a bad move is still built.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "core/game_meta.h"
#include "core/tree.h"
#include "pgn/source.h"
#include "pgn/tokenizer.h"
#include "rules/san.h"

namespace pgn {

// One game read from PGN.
struct ParsedGame {
  core::GameMeta meta;
  std::vector<rules::San> sans;         // the main line
  std::optional<core::GameTree> tree;   // present only when annotated
  bool cut = false;                     // holds less than its text: cut at one of the reader's
                                        // bounds (GameLimits), or a variation dropped for its depth
};

// Builds a game from its tags and events; cannot fail. The tree keeps
// every variation, comment and NAG of the text, however many (the
// reader's own bounds on a game's text bound them), except variations
// nested deeper than core::kMaxVariationDepth: those are dropped with their
// moves, and the game is marked cut.
ParsedGame build_parsed_game(std::vector<TagPair> tags, std::vector<MoveEvent> events);
// The same for a game as the tokenizer read it, keeping its cut mark.
ParsedGame build_parsed_game(RawGame&& raw);

// A rating tag's value as an unsigned 16-bit number ("+" and digits), else 0.
uint16_t parse_rating(std::string_view value);

// About how many bytes of memory a parsed game holds: its texts, its moves
// and its annotations with their containers. The import bounds a batch's
// memory with it.
std::size_t held_bytes(const ParsedGame& game);

// The one entry point for reading PGN: games one at a time from a byte stream.
class GameReader {
 public:
  explicit GameReader(ByteSource& source, GameLimits limits = {}) : tokenizer_(source, limits) {}

  // The next game, none at the end, or the source's input/output error.
  base::Result<std::optional<ParsedGame>, IoError> next_game();

 private:
  PgnTokenizer tokenizer_;
};

}  // namespace pgn
