// The handwriting confusion model. A reading arrives as free text (a cell
// read by the server, or a correction typed by the user); `normalize` cleans
// it into SAN, and `expansions` lists what the writer may have meant under
// one typical confusion: a knight letter read as a rook letter, a 3 read as
// an 8, a neighbouring file, a forgotten or extra capture mark, short
// castling read as long. Texts are sequences of Unicode characters and
// compared exactly. Nothing here knows positions or legal moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recognize/records.h"

namespace recognize::core::confusion {

// One text a reading may stand for: `edits` is 0 for the normalized reading
// itself and 1 for a text one confusion away (confusions never combine).
struct Variant {
  std::string text;
  uint32_t edits = 0;
  friend bool operator==(const Variant&, const Variant&) = default;
};

// The reading cleaned into SAN with the sheet's piece letters mapped to
// B, K, N, Q, R: outer white space, trailing "!", "?" and spaces, ":" and
// "×" as captures, castling written with zeros or small o's, and a capture
// mark written after the square ("Nf3x" is Nxf3). Never fails; may be empty.
std::string normalize(std::string_view reading, Notation notation);

// The normalized reading (edits 0) followed by its distinct one-confusion
// variants (edits 1): the castling swap, the capture mark added or removed,
// then single-character substitutions by position. A variant is kept only
// when it starts with a piece letter exactly when the reading does, so a
// piece move never becomes a pawn move or castling, nor the reverse.
std::vector<Variant> expansions(std::string_view reading, Notation notation);

// The text with "x" put in front of its last square (a file letter a-h
// followed by a digit): Nf3 gives Nxf3, e4 gives xe4, exd5 gives exxd5.
// None when the text holds no square.
std::optional<std::string> insert_capture_mark(std::string_view text);

}  // namespace recognize::core::confusion
