#include "core/position_info.h"

#include "core/packed.h"
#include "rules/fen.h"

namespace core {

PositionInfo PositionInfo::from_position(const rules::Chess& pos) {
  PositionInfo info;
  info.zobrist = pos.zobrist_hash();
  info.setup = packed::encode_setup(pos);
  const rules::Board& b = pos.board();
  info.features.reserve(32);
  for (rules::Square s : b.occupied()) info.features.push_back(piece_feature(s, *b.piece_at(s)));
  return info;
}

base::Result<std::pair<uint64_t, std::vector<uint8_t>>, std::string> identity_from_fen(std::string_view fen) {
  const auto pos = rules::parse_fen(fen);
  if (!pos) return base::fail("invalid FEN/EPD: " + pos.error().debug());
  return std::pair{pos->zobrist_hash(), packed::encode_setup(*pos)};
}

}  // namespace core
