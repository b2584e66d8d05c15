/*
 * Builds the stored identity of a position, either from a board or from FEN text. Both routes take
 * the setup from packed::encode_setup and the key from the position's Zobrist hash, unless the
 * caller supplies a key, which is stored as given.
 */
#include "core/position_info.h"

#include <array>

#include "core/packed.h"
#include "rules/fen.h"

namespace core {

PositionInfo PositionInfo::from_position(const rules::Chess& pos) { return from_position(pos, pos.zobrist_hash()); }

PositionInfo PositionInfo::from_position(const rules::Chess& pos, uint64_t zobrist) {
  // Feature offset (64 * colour + 128 * role) of each board square code.
  static constexpr auto kOffset = [] {
    std::array<uint16_t, 13> t{};
    // Code 8, a black knight, gives 64 * 1 + 128 * 1 = 192, as piece_feature would add. Entry 0
    // stays unused.
    for (int code = 1; code <= 12; ++code) t[code] = static_cast<uint16_t>(64 * ((code - 1) / 6) + 128 * ((code - 1) % 6));
    return t;
  }();
  PositionInfo info;
  info.zobrist = zobrist;
  info.setup = packed::encode_setup(pos);
  const rules::Board& b = pos.board();
  const rules::Bitboard occ = b.occupied();
  info.features.resize(static_cast<std::size_t>(occ.count()));
  uint16_t* out = info.features.data();
  // The vector was sized to the occupancy count, so this pointer writes exactly its elements.
  for (rules::Square s : occ) *out++ = static_cast<uint16_t>(s.index + kOffset[b.code_at(s)]);
  return info;
}

base::Result<std::pair<uint64_t, std::vector<uint8_t>>, std::string> identity_from_fen(std::string_view fen) {
  const auto pos = rules::parse_fen(fen);
  if (!pos) return base::fail("invalid FEN/EPD: " + pos.error().debug());
  return std::pair{pos->zobrist_hash(), packed::encode_setup(*pos)};
}

}  // namespace core
