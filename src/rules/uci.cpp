/*
 * Converts between UCI text and moves, where parsing checks only the form and to_move then looks
 * for the move among the position's legal ones.
 */
#include "rules/uci.h"

#include "base/unicode.h"

namespace rules {

base::Result<UciMove, std::string> UciMove::from_str(std::string_view text) {
  std::string_view t = text;
  // Text that is not valid UTF-8 is parsed untrimmed.
  if (base::is_valid_utf8(t)) {
    t = base::trim(t);
  }
  auto failure = [&] { return base::fail(std::string(t)); };
  if (t.size() < 4) return failure();
  const auto from = Square::from_str(t.substr(0, 2));
  const auto to = Square::from_str(t.substr(2, 2));
  if (!from || !to) return failure();
  UciMove u{*from, *to, std::nullopt};
  if (t.size() > 4) {
    switch (t[4]) {
      case 'b': case 'B': u.promotion = Role::Bishop; break;
      case 'n': case 'N': u.promotion = Role::Knight; break;
      case 'q': case 'Q': u.promotion = Role::Queen; break;
      case 'r': case 'R': u.promotion = Role::Rook; break;
      default: return failure();
    }
  }
  return u;
}

UciMove UciMove::from_move(const Move& m) {
  return UciMove{m.from, m.to, m.is_normal() ? m.promotion : std::nullopt};
}

std::string UciMove::to_string() const {
  std::string out = from.name() + to.name();
  // Moves the letter from upper to lower case by its offset: 'Q' is 16 past 'A', which gives 'q'.
  if (promotion) out += static_cast<char>(role_letter(*promotion) - 'A' + 'a');
  return out;
}

base::Result<Move, std::string> UciMove::to_move(const Chess& pos) const {
  MoveList legal;
  pos.legal_moves(legal);
  // Promotions must agree exactly: "e7e8" fits no promoting pawn move, since no promotion differs
  // from a queen, and "e1g1q" fits no castle.
  for (const Move& m : legal) {
    if (m.from != from || m.to != to) continue;
    // En-passant and castling moves carry no promotion.
    if (m.is_normal() ? m.promotion == promotion : !promotion.has_value()) return m;
  }
  return base::fail(to_string());
}

}  // namespace rules
