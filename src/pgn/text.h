// Text helpers of the PGN reader: decoding tag values and comments (UTF-8,
// else Windows-1252, as old PGN files are written), and splitting a move
// number off a move token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pgn {

// The bytes unchanged when the whole buffer is valid UTF-8; otherwise every
// byte decoded as Windows-1252 (the five holes of that table map to the code
// points of the same value).
std::string decode_text(std::string_view bytes);

// The token without its leading move number ("1.e4" -> "e4", "3...Nf6" ->
// "Nf6"); none when the token is only a move number ("12...").
std::optional<std::string_view> strip_move_number(std::string_view token);

}  // namespace pgn
