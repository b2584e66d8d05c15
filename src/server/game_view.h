// The view of one game that the page shows it from: {"cut", "meta",
// "plies", "tree"}, written as JSON text straight from the game's stored
// form (or from a game just read from a PGN file) as its tree is walked,
// without building the tree, its replay or a JSON value first.
//
// A view is bounded, the game never: a game keeps everything it was given
// (a stored tree may hold hundreds of thousands of variations or comments,
// a header texts of megabytes), and a view shows at once only what fits
// its bounds, and then says so in "cut": for the header's texts, moves,
// variations, comments and NAGs, how many the game holds and how many the
// view shows whole. "cut" also says when the game itself holds less than
// the PGN text it was read from (a game of a PGN file that the reader cut
// at one of its bounds, pgn/tokenizer.h). "cut" is null when the view shows
// the whole game and the game is whole.
//
// The bounds, and why:
// - kViewPlies: at most 20,000 half-moves of the main line, in "plies" and
//   in the tree alike. No game played under the rules is that long (the
//   75-move rule ends every game within about 17,700), so only a main line
//   no one played is ever cut; one made up of 500,000 moves with a comment
//   on each would otherwise be a view of 97 MB.
// - kViewHeaderBytes: the header ("meta") takes at most 16 KiB of text. A
//   real header takes a few hundred bytes; a text read from PGN may hold
//   4 MiB, and six such tags made a view of 24 MB. When the texts do not
//   fit, the shorter ones are shown whole and the rest share what is left
//   equally, each cut at a whole character.
// - kViewBytes: the view's "meta", "plies" and "tree" together take at
//   most 7 MiB of text, so that a view stays below 8 MB whatever the game
//   holds (the page reads it whole, and so does the window's web process).
//   The header and the main line up to its bound are paid for first (the
//   main line in both places); the annotations (the prelude, comments,
//   NAGs, and variations with their moves) take what is left, in file
//   order. A master game annotated with hundreds of variations and long
//   comments takes a few hundred kilobytes; a repertoire chapter of a few
//   thousand variations of eight moves fits whole.
// So a cut view shows the game in its own order up to where its budget ran
// out: the main line's first moves always, then everything in file order
// until the first thing that does not fit; nothing after that but the rest
// of the main line, bare, up to its bound. A variation is shown with its
// first move or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/binary.h"
#include "core/game_meta.h"
#include "core/tree.h"

namespace server {

inline constexpr std::size_t kViewPlies = 20'000;
inline constexpr std::size_t kViewBytes = std::size_t{7} << 20;
inline constexpr std::size_t kViewHeaderBytes = std::size_t{16} << 10;

struct ViewBounds {
  std::size_t plies = kViewPlies;
  std::size_t bytes = kViewBytes;
  std::size_t header = kViewHeaderBytes;
  // False: the header alone, "plies" [] and "tree" null, nothing of the
  // moves read or counted (a game that is listed but not shown).
  bool moves = true;
};

// How many of one kind a game holds, and how many its view shows.
struct ViewCount {
  uint64_t held = 0;
  uint64_t shown = 0;
  bool operator==(const ViewCount&) const = default;
};

// A view's counts. Held counts what the game shows when nothing is left
// out: its tree as the resolution replays it (a move that cannot be played
// ends its line, so what follows it is not held either), or, for a game
// without a tree, the playable plies of its main line. A view that shows
// everything shows exactly what is held, so it never counts as cut.
struct ViewCut {
  ViewCount moves;       // main line and variations together
  ViewCount variations;  // variation lines at every depth
  ViewCount comments;    // the prelude included
  ViewCount nags;
  ViewCount header;      // the header's texts that are not empty; shown: shown whole
  bool reader = false;   // the game holds less than the PGN text it was read from
  bool whole() const;
  bool operator==(const ViewCut&) const = default;
};

// A game to view: its header with the ECO code and opening name to show,
// its main line as move-index bytes, and for an annotated game a walk of
// its tree into a visitor (core/tree.h, core/records.h); none without one.
// `cut_by_reader`: the game was read from PGN text and the reader cut it
// (pgn::ParsedGame::cut); a stored game is never marked so.
struct GameParts {
  const core::GameMeta& meta;
  std::string_view eco;
  std::string_view opening;
  std::span<const uint8_t> moves;
  std::function<core::EncodingResult<void>(core::TreeVisitor&)> tree;
  bool cut_by_reader = false;
};

// The view's JSON text, exactly as nlohmann's dump writes the same value:
// {"cut": null or {"comments", "header", "moves", "nags", "reader",
// "variations"}, the counts each {"held", "shown"} and "reader" true when
// cut_by_reader, "meta", "plies": [{"fen", "san"}], "tree": the resolved tree's
// JSON (core/resolved_tree.h) or null}. A view without its moves
// (ViewBounds::moves false) counts none of them: its "cut" holds only
// "header" and "reader", or is null. Fails only where the tree's walk fails
// (a damaged record); no partial view is given.
core::EncodingResult<std::string> game_view_text(const GameParts& game, const ViewBounds& bounds = {});

}  // namespace server
