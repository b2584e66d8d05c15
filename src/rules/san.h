// SAN (standard algebraic notation). Reading is lenient in the pattern it
// accepts (check and annotation suffixes, 0-0, long algebraic forms) and
// strict in resolving it: the pattern must fit exactly one legal move.
// Failures are plain texts: the offending text itself, or
// "ambiguous SAN: <text>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rules/moves.h"
#include "rules/position.h"
#include "rules/types.h"

namespace rules {

// The parsed form of a SAN text.
struct SanPattern {
  enum class Kind { Castle, Normal };
  Kind kind = Kind::Normal;
  bool kingside = false;  // Castle
  // Normal:
  Role role = Role::Pawn;
  std::optional<int> from_file;  // 0..7
  std::optional<int> from_rank;  // digit - 1; "0" and "9" give -1 and 8, which match nothing
  bool capture = false;
  Square to;
  std::optional<Role> promotion;

  static base::Result<SanPattern, std::string> parse(std::string_view text);
  // As parse, filling `out` and answering whether the text was a pattern
  // (for callers that parse once per ply and need no error text).
  static bool parse_into(std::string_view text, SanPattern& out);
  static base::Result<SanPattern, std::string> from_str(std::string_view text) { return parse(text); }

  // Whether a move, made in `pos`, fits the pattern.
  bool matches(const Move& m, const Chess& pos) const;
};

// A SAN text, trimmed and not empty.
class San {
 public:
  static base::Result<San, std::string> from_str(std::string_view text);
  // As from_str, keeping the string itself when there is nothing to trim
  // (the PGN reader's case: one per ply, so no copy is made).
  static base::Result<San, std::string> from_string(std::string&& text);
  static San from_move(const Chess& pos, const Move& m);

  base::Result<Move, std::string> to_move(const Chess& pos) const;
  const std::string& text() const { return text_; }

  friend bool operator==(const San&, const San&) = default;

 private:
  explicit San(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// The one legal move the text names, or an error text.
base::Result<Move, std::string> san_to_move(const Chess& pos, std::string_view text);
// SAN of a legal move of `pos`, with "+" or "#" when it checks or mates.
std::string move_to_san(const Chess& pos, const Move& m);

}  // namespace rules
