// PGN text of a game, as the export of a database writes it and as this
// module's reader reads it back: the same header, moves, NAGs, comments and
// variations.
//
// The header is the seven-tag roster (Event, Site, Date, Round, White,
// Black, Result; an empty value written as "?", the date as "????.??.??")
// followed by WhiteElo and BlackElo when known and ECO and Opening when
// set; a double quote or backslash in a value is escaped, and a control
// character (a line break, a tab, ...) is written as a blank. The movetext
// follows after an empty line, wrapped before 80 columns at token borders:
// a White move after its number ("12."), a Black move after "12..." only at
// the start of the game, after a comment or after a variation; NAGs as
// "$n"; comments in braces (a brace inside one is dropped, as a comment
// cannot hold it); a move's variations in parentheses after it. It ends
// with the result ("*" for anything that is not 1-0, 0-1 or 1/2-1/2) and a
// line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/game_meta.h"
#include "core/resolved_tree.h"

namespace pgn {

// The game's PGN text from its header and its tree as replayed from the
// start position (the FENs of the nodes are not read).
std::string write_game(const core::GameMeta& meta, const core::ResolvedTree& tree);

// The same text written as the game's moves come, into `out`: a game's
// tree is never held whole, whatever its size. `out` may be emptied
// between any two calls (the text written so far handed on): the writer
// keeps its place in the line by itself.
class GameWriter final : public core::ResolvedVisitor {
 public:
  // Writes the header.
  GameWriter(std::string& out, const core::GameMeta& meta);
  GameWriter(const GameWriter&) = delete;
  GameWriter& operator=(const GameWriter&) = delete;

  // A move of the line being written, at its half-move `ply` (1 for
  // White's first move), with its NAGs and comment.
  void write_move(int ply, std::string_view san, std::span<const uint8_t> nags,
                  std::optional<std::string_view> comment);

  // A resolution's events (moves with their SAN written anew).
  void prelude(std::string_view text) override { comment(text); }
  void move(const core::ResolvedMove& m) override { write_move(m.ply, m.san(), m.nags, m.comment); }
  void end_move() override {}
  void variation_start() override;
  void variation_end() override;

  // The result and the closing line feed.
  void finish();

 private:
  void token(std::string_view text, bool glue_before = false);
  void comment(std::string_view text);

  std::string& out_;
  std::string_view result_;
  std::size_t column_ = 0;  // bytes written on the current line
  bool glue_next_ = false;  // after "(": the next token takes no blank
  // Per open line, the main line first: whether its next Black move needs
  // its number ("12...").
  std::vector<bool> number_;
};

}  // namespace pgn
