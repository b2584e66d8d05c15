// FEN reading and writing. The reader is lenient (missing fields take
// defaults, odd placements are accepted) and checks only that both colours
// have a king; the writer always gives all six fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "rules/position.h"

namespace rules {

// Failure of parse_fen: Invalid with a message, or Position.
struct FenError {
  enum class Kind { Invalid, Position };
  Kind kind = Kind::Invalid;
  std::string message;  // Invalid only

  static FenError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static FenError position() { return {Kind::Position, {}}; }

  // "invalid FEN: <message>" or "illegal position".
  std::string text() const;
  // Invalid("<escaped message>") or Position(PositionError).
  std::string debug() const;

  friend bool operator==(const FenError&, const FenError&) = default;
};

base::Result<Chess, FenError> parse_fen(std::string_view text);
std::string write_fen(const Chess& pos);

// Room enough for any text write_fen gives.
inline constexpr size_t kFenTextRoom = 128;
// write_fen's text written at `out`, which has room for kFenTextRoom
// bytes; gives its length. For callers that copy the text on themselves.
size_t write_fen_to(const Chess& pos, char* out);

inline constexpr std::string_view kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

}  // namespace rules
