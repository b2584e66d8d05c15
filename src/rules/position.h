// The `rules` module, on `base` alone, is the rules of standard chess: squares
// and pieces, attacks, legal moves in their fixed order, FEN, SAN and UCI
// notation and the Zobrist keys. It knows no games, no stored forms and no
// files; this header is its front.
//
// Chess: a position of standard chess (no Chess960) with the side to move,
// castling rights, en-passant square and move counters. It lists legal moves
// in the fixed generation order that stored games index into, plays moves,
// tests attacks and tells how the game ended. A plain value, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "rules/bitboard.h"
#include "rules/board.h"
#include "rules/moves.h"
#include "rules/types.h"

namespace rules {

// Chess::play was given a move that is not in the legal list.
struct IllegalMoveError {
  std::string debug() const { return "IllegalMoveError"; }
  friend bool operator==(IllegalMoveError, IllegalMoveError) = default;
};

// A set-up position that is not acceptable (a colour without a king).
struct PositionError {
  std::string debug() const { return "PositionError"; }
  friend bool operator==(PositionError, PositionError) = default;
};

// End of a game: a winner, or a draw when `winner` is none.
struct Outcome {
  std::optional<Color> winner;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

class Chess {
 public:
  // The standard start position.
  Chess();
  static Chess default_position() { return Chess(); }

  // A position from its parts, without any legality check. The en-passant
  // square is kept only when a pawn of the side to move stands ready to
  // capture onto it from the right rank with an enemy pawn in front of it.
  static Chess from_parts(const Board& board, Color turn, Bitboard castling_rights,
                          std::optional<Square> ep_square, uint32_t halfmove, uint32_t fullmoves);

  const Board& board() const { return board_; }
  Color turn() const { return turn_; }
  // Rook home squares whose rook may still castle: subset of {a1, h1, a8, h8}.
  Bitboard castling_rights() const { return castling_rights_; }
  std::optional<Square> ep_square() const { return ep_square_; }
  uint32_t halfmove() const { return halfmove_; }
  uint32_t fullmoves() const { return fullmoves_; }

  // The king of a colour: its lowest-numbered king square, none without one.
  std::optional<Square> king_of(Color c) const;

  // Every move in generation order, before the legal filter.
  MoveList pseudo_legal_moves() const;
  // The legal moves in generation order (the order stored games index).
  MoveList legal_moves() const;
  void legal_moves(MoveList& out) const;
  // legal_moves()[index] without building the whole list; none when the
  // index is past its end. Replaying a stored game's move bytes needs only
  // this.
  std::optional<Move> legal_move_at(uint64_t index) const;

  // The position after a legal move; the move must be in the legal list.
  base::Result<Chess, IllegalMoveError> play(const Move& m) const;
  // The position after a move without any check; only for generator moves.
  Chess apply_raw(const Move& m) const;
  // Plays a move from the generator in place (no check).
  void play_unchecked(const Move& m);

  bool is_attacked(Square s, Color by) const;
  // Pieces of colour `by` that attack `s` with the current occupancy.
  Bitboard attackers(Square s, Color by) const { return attackers(s, by, board_.occupied()); }
  Bitboard attackers(Square s, Color by, Bitboard occupied) const;
  bool in_check() const;
  bool is_game_over() const;
  std::optional<Outcome> outcome() const;
  uint64_t zobrist_hash() const;

  friend bool operator==(const Chess&, const Chess&) = default;

 private:
  friend class MoveGen;

  Board board_;
  Bitboard castling_rights_;
  uint32_t halfmove_ = 0;
  uint32_t fullmoves_ = 1;
  std::optional<Square> ep_square_;
  Color turn_ = Color::White;
};

// Number of leaf positions `depth` plies below the position.
uint64_t perft(const Chess& pos, int depth);

}  // namespace rules
