// The position text we hand to an engine. Engines trust what they are given:
// Stockfish 15.1 crashes on a FEN without a king, on text that is no FEN, on
// a castling right without its rook, and on a position where the side to
// move can capture the king (and answers king captures as moves before
// that). So the text is read with our rules, refused when the side not to
// move stands in check, and re-written by our own writer, which also leaves
// out any line break a caller's text might carry.
#include "base/unicode.h"
#include "engine/engine.h"
#include "rules/fen.h"
#include "rules/position.h"

namespace engine {

namespace {

// Castling rights that a king and rook on their home squares could use.
rules::Bitboard usable_rights(const rules::Chess& pos) {
  using rules::Color;
  using rules::Role;
  rules::Bitboard usable;
  struct Side {
    Color color;
    rules::Square king;
    rules::Square rooks[2];
  };
  const Side sides[] = {{Color::White, rules::sq::E1, {rules::sq::H1, rules::sq::A1}},
                        {Color::Black, rules::sq::E8, {rules::sq::H8, rules::sq::A8}}};
  const rules::Board& b = pos.board();
  for (const Side& s : sides) {
    if (b.piece_at(s.king) != rules::Piece{s.color, Role::King}) continue;
    for (rules::Square rook : s.rooks) {
      if (pos.castling_rights().contains(rook) && b.piece_at(rook) == rules::Piece{s.color, Role::Rook})
        usable.add(rook);
    }
  }
  return usable;
}

}  // namespace

Result<std::string> engine_fen(std::string_view fen) {
  const std::string text = base::is_valid_utf8(fen) ? std::string(fen) : base::utf8_lossy(fen);
  auto parsed = rules::parse_fen(text);
  if (!parsed) return base::fail(Error::invalid_fen(parsed.error().text()));
  const rules::Chess& pos = *parsed;
  const rules::Color mover = pos.turn();
  for (rules::Square king : pos.board().pieces_of(rules::other(mover), rules::Role::King)) {
    if (pos.attackers(king, mover).any()) return base::fail(Error::invalid_fen(rules::FenError::position().text()));
  }
  const rules::Chess cleaned = rules::Chess::from_parts(pos.board(), mover, usable_rights(pos), pos.ep_square(),
                                                        pos.halfmove(), pos.fullmoves());
  return rules::write_fen(cleaned);
}

}  // namespace engine
