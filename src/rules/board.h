// Board: the placement of the pieces, kept both as a square table and as
// colour and role sets. Every change goes through set_piece_at and
// discard_piece_at, which keep the two views in step. Nothing here knows the
// rules: any number of pieces of any kind may stand anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rules/bitboard.h"
#include "rules/types.h"

namespace rules {

class Board {
 public:
  Board() = default;  // empty
  static Board startpos();

  std::optional<Piece> piece_at(Square s) const {
    const uint8_t c = table_[s.index];
    if (c == 0) return std::nullopt;
    return Piece{static_cast<Color>((c - 1) / 6), static_cast<Role>((c - 1) % 6)};
  }
  bool is_occupied(Square s) const { return table_[s.index] != 0; }
  // The square's code: 0 when empty, else 1 + colour * 6 + role (which is
  // also the piece code of the packed setup format).
  uint8_t code_at(Square s) const { return table_[s.index]; }

  // Puts a piece on a square, removing whatever stood there (a capture).
  void set_piece_at(Square s, Piece p);
  // Empties a square (no-op when already empty).
  void discard_piece_at(Square s);

  Bitboard pieces_of(Color c, Role r) const { return colors_[index(c)] & roles_[index(r)]; }
  Bitboard by_color(Color c) const { return colors_[index(c)]; }
  Bitboard by_role(Role r) const { return roles_[index(r)]; }
  Bitboard occupied() const { return colors_[0] | colors_[1]; }

  // The occupied squares with their pieces, ascending (a1, b1, ..., h8).
  std::vector<std::pair<Square, Piece>> into_iter() const;

  friend bool operator==(const Board&, const Board&) = default;

 private:
  // 0 empty, otherwise 1 + color * 6 + role.
  std::array<uint8_t, 64> table_{};
  std::array<Bitboard, 2> colors_{};
  std::array<Bitboard, 6> roles_{};
};

}  // namespace rules
