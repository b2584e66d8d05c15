/*
 * Builds positions, answers attack and end-of-game questions about them, and plays moves. Move
 * listing is passed on to the generator; `play` checks a move against that list and then shares
 * one unchecked path with `apply_raw`, which changes a copy and leaves the original untouched.
 * Castling rights are held as the rook home squares, and the en-passant square is held only while
 * an enemy pawn stands ready to use it, both when a position is set up and when a move is played.
 */
#include "rules/position.h"

#include "base/panic.h"
#include "rules/attacks.h"
#include "rules/movegen.h"
#include "rules/zobrist.h"

namespace rules {
namespace {

constexpr Bitboard kAllCorners = Bitboard((uint64_t{1} << 0) | (uint64_t{1} << 7) | (uint64_t{1} << 56) | (uint64_t{1} << 63));

// Rook home squares of one colour's two castling rights.
constexpr Bitboard castling_squares(Color c) {
  return c == Color::White ? Bitboard((uint64_t{1} << 0) | (uint64_t{1} << 7))
                           : Bitboard((uint64_t{1} << 56) | (uint64_t{1} << 63));
}

}  // namespace

Chess::Chess() : board_(Board::startpos()), castling_rights_(kAllCorners) {}

Chess Chess::from_parts(const Board& board, Color turn, Bitboard castling_rights,
                        std::optional<Square> ep_square, uint32_t halfmove, uint32_t fullmoves) {
  Chess p;
  p.board_ = board;
  p.turn_ = turn;
  p.castling_rights_ = castling_rights;
  p.halfmove_ = halfmove;
  p.fullmoves_ = fullmoves;
  p.ep_square_ = std::nullopt;
  // With White to move and e6 given, the passed pawn must be on e5 (4 * 8 + 4 = 36) and a white
  // pawn on d5 or f5. Those two squares are found as the ones a black pawn on e6 would attack.
  if (ep_square) {
    // Keep the square only where a double step could have made it: on the
    // sixth rank (from the mover's side) with the enemy pawn that passed it
    // in front, and with a pawn of the mover ready to capture onto it.
    // Anything else would let the en-passant capture remove a piece that
    // was never a double-stepped pawn.
    const Square s = *ep_square;
    const Color them = other(turn);
    const int ep_rank = turn == Color::White ? 5 : 2;
    const int pawn_rank = turn == Color::White ? 4 : 3;
    const Square passed(pawn_rank * 8 + s.file());
    const bool capturer = (pawn_attacks(them, s) & board.pieces_of(turn, Role::Pawn)).any();
    const bool double_stepped = board.piece_at(passed) == Piece{them, Role::Pawn};
    if (s.rank() == ep_rank && capturer && double_stepped) p.ep_square_ = s;
  }
  return p;
}

std::optional<Square> Chess::king_of(Color c) const {
  const Bitboard k = board_.pieces_of(c, Role::King);
  if (k.empty()) return std::nullopt;
  return k.first();
}

Bitboard Chess::attackers(Square s, Color by, Bitboard occupied) const {
  const Board& b = board_;
  const Bitboard queens = b.by_role(Role::Queen);
  // Looks outward from `s` as if each kind of piece stood there. Only pawns are not symmetric, so
  // they use the other colour's pattern: white pawns attacking e5 stand on d4 and f4, where a
  // black pawn on e5 would attack.
  const Bitboard a = (pawn_attacks(other(by), s) & b.by_role(Role::Pawn)) |
                     (knight_attacks(s) & b.by_role(Role::Knight)) |
                     (king_attacks(s) & b.by_role(Role::King)) |
                     (bishop_attacks(s, occupied) & (b.by_role(Role::Bishop) | queens)) |
                     (rook_attacks(s, occupied) & (b.by_role(Role::Rook) | queens));
  return a & b.by_color(by);
}

bool Chess::is_attacked(Square s, Color by) const { return attackers(s, by).any(); }

bool Chess::in_check() const {
  const auto k = king_of(turn_);
  // A side without a king is never in check.
  return k && is_attacked(*k, other(turn_));
}

MoveList Chess::pseudo_legal_moves() const {
  MoveList out;
  MoveGen::pseudo_legal(*this, out);
  return out;
}

MoveList Chess::legal_moves() const {
  MoveList out;
  MoveGen::legal(*this, out);
  return out;
}

void Chess::legal_moves(MoveList& out) const {
  // The generator appends, so moves left from an earlier call would shift every index.
  out.clear();
  MoveGen::legal(*this, out);
}

std::optional<Move> Chess::legal_move_at(uint64_t index) const { return MoveGen::legal_at(*this, index); }

base::Result<Chess, IllegalMoveError> Chess::play(const Move& m) const {
  // Equality covers every field of the move's kind, so a promotion given without its piece is
  // refused.
  if (!legal_moves().contains(m)) return base::fail(IllegalMoveError{});
  return apply_raw(m);
}

Chess Chess::apply_raw(const Move& m) const {
  Chess p = *this;
  p.play_unchecked(m);
  return p;
}

void Chess::play_unchecked(const Move& m) {
  const Color us = turn_;
  const Color them = other(us);
  std::optional<Square> ep;
  switch (m.kind) {
    case MoveKind::Normal: {
      const auto piece = board_.piece_at(m.from);
      MAROLIN_ASSERT(piece.has_value());
      const Role role = piece->role;
      // Read before the piece is placed, since afterwards `to` is always occupied.
      const bool capture = board_.is_occupied(m.to);
      board_.discard_piece_at(m.from);
      board_.set_piece_at(m.to, Piece{us, m.promotion.value_or(role)});
      // Rights are keyed by rook squares, so clearing the king's own square below would not remove
      // them.
      if (role == Role::King) castling_rights_ &= ~castling_squares(us);
      halfmove_ = (role == Role::Pawn || capture) ? 0 : halfmove_ + 1;
      if (role == Role::Pawn && (m.to.rank() - m.from.rank() == 2 || m.from.rank() - m.to.rank() == 2)) {
        // For e2 to e4 the passed square is (12 + 28) / 2 = 20, e3, and the squares beside e4 are
        // d4 and f4.
        const Bitboard beside = Bitboard(pawn_attacks(us, Square((m.from.index + m.to.index) / 2)));
        // The squares beside `to` on its rank are exactly those a pawn of
        // ours on the passed square would attack.
        if ((beside & board_.pieces_of(them, Role::Pawn)).any()) ep = Square((m.from.index + m.to.index) / 2);
      }
      break;
    }
    case MoveKind::EnPassant:
      board_.discard_piece_at(m.from);
      // The captured pawn is not on `to`: for e5 to d6 it stands on d5, the rank of `from` and the
      // file of `to`.
      board_.discard_piece_at(Square(m.from.rank() * 8 + m.to.file()));
      board_.set_piece_at(m.to, Piece{us, Role::Pawn});
      halfmove_ = 0;
      break;
    case MoveKind::Castle:
      board_.discard_piece_at(m.from);
      board_.discard_piece_at(m.rook_from);
      board_.set_piece_at(m.to, Piece{us, Role::King});
      board_.set_piece_at(m.rook_to, Piece{us, Role::Rook});
      castling_rights_ &= ~castling_squares(us);
      halfmove_ += 1;
      break;
  }
  // Covers a rook leaving its home square as well as one captured there; other squares hold no
  // right, so clearing them changes nothing.
  castling_rights_ = castling_rights_.without(m.from).without(m.to);
  ep_square_ = ep;
  if (us == Color::Black) ++fullmoves_;
  turn_ = them;
}

bool Chess::is_game_over() const { return legal_moves().empty(); }

std::optional<Outcome> Chess::outcome() const {
  if (!legal_moves().empty()) return std::nullopt;
  // With no legal move left, check means the side to move has lost; otherwise it is stalemate, a
  // draw.
  if (in_check()) return Outcome{other(turn_)};
  return Outcome{std::nullopt};
}

uint64_t Chess::zobrist_hash() const { return zobrist::hash(*this); }

}  // namespace rules
