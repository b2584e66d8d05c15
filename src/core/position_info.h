// PositionInfo: the stored identity of one position (packed setup, piece
// features and Zobrist key), and identity_from_fen for positions given as
// text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "rules/position.h"

namespace core {

struct PositionInfo {
  std::vector<uint8_t> setup;
  // square + 64 * colour + 128 * role, one per piece in ascending squares.
  std::vector<uint16_t> features;
  uint64_t zobrist = 0;

  static PositionInfo from_position(const rules::Chess& pos);
  // As above with the position's Zobrist key already known (replay keeps it
  // up to date move by move).
  static PositionInfo from_position(const rules::Chess& pos, uint64_t zobrist);

  friend bool operator==(const PositionInfo&, const PositionInfo&) = default;
};

// The piece feature of one piece on one square.
inline uint16_t piece_feature(rules::Square s, rules::Piece p) {
  return static_cast<uint16_t>(s.index + 64 * rules::index(p.color) + 128 * rules::index(p.role));
}

// (Zobrist key, packed setup) of a FEN, or "invalid FEN/EPD: <debug form>".
base::Result<std::pair<uint64_t, std::vector<uint8_t>>, std::string> identity_from_fen(std::string_view fen);

}  // namespace core
