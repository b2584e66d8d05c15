// Squares, colours, roles and pieces. Their numbering is stored data: the
// Zobrist table, the packed setup codes, the piece features and the material
// key are all indexed by it, so the values below must never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rules {

// Side of a piece. The other colour is the number xor 1.
enum class Color : uint8_t { White = 0, Black = 1 };

constexpr Color other(Color c) { return static_cast<Color>(static_cast<uint8_t>(c) ^ 1); }
constexpr int index(Color c) { return static_cast<int>(c); }

// Kind of a piece; the numbers index per-role tables throughout the model.
enum class Role : uint8_t { Pawn = 0, Knight = 1, Bishop = 2, Rook = 3, Queen = 4, King = 5 };

constexpr int index(Role r) { return static_cast<int>(r); }

// Upper-case letter of a role ("P", "N", "B", "R", "Q", "K").
char role_letter(Role r);

// A coloured piece.
struct Piece {
  Color color;
  Role role;

  friend constexpr bool operator==(Piece, Piece) = default;
};

// One of the 64 squares: index = rank * 8 + file (a1 = 0, h1 = 7, a8 = 56).
struct Square {
  uint8_t index = 0;

  constexpr Square() = default;
  constexpr explicit Square(int i) : index(static_cast<uint8_t>(i)) {}

  // The square (file, rank) when both lie in 0..7, none otherwise.
  static constexpr std::optional<Square> try_from_coords(int file, int rank) {
    if (file < 0 || file > 7 || rank < 0 || rank > 7) return std::nullopt;
    return Square(rank * 8 + file);
  }

  // Exactly two characters, "a".."h" then "1".."8"; nothing is trimmed.
  static std::optional<Square> from_str(std::string_view text);

  constexpr int file() const { return index & 7; }
  constexpr int rank() const { return index >> 3; }

  // Text form "a1" .. "h8".
  std::string name() const;

  friend constexpr bool operator==(Square, Square) = default;
  friend constexpr auto operator<=>(Square, Square) = default;
};

namespace sq {
inline constexpr Square A1{0}, B1{1}, C1{2}, D1{3}, E1{4}, F1{5}, G1{6}, H1{7};
inline constexpr Square A8{56}, B8{57}, C8{58}, D8{59}, E8{60}, F8{61}, G8{62}, H8{63};
}  // namespace sq

}  // namespace rules
