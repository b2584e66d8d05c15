#include "core/replay.h"

#include <fmt/format.h>

namespace core {

std::string ReplayError::text() const { return fmt::format("illegal or ambiguous SAN at ply {}: {}", ply, san); }

Replayed replay_mainline(std::span<const rules::San> sans) {
  Replayed out;
  out.move_bytes.reserve(sans.size());
  out.position_infos.reserve(sans.size());
  rules::Chess pos;
  rules::MoveList legal;
  for (const rules::San& san : sans) {
    const auto ply = static_cast<uint32_t>(out.move_bytes.size());
    const auto pattern = rules::SanPattern::parse(san.text());
    // Resolve against one legal list: the pattern must fit exactly one
    // move, and that move's place in the list is the stored byte.
    std::optional<std::size_t> found;
    bool ambiguous = false;
    if (pattern) {
      pos.legal_moves(legal);
      for (std::size_t i = 0; i < legal.size(); ++i) {
        if (!pattern->matches(legal[i], pos)) continue;
        if (found) {
          ambiguous = true;
          break;
        }
        found = i;
      }
    }
    if (!found || ambiguous || *found > 255) {
      out.error = ReplayError{san.text(), ply};
      break;
    }
    out.move_bytes.push_back(static_cast<uint8_t>(*found));
    pos.play_unchecked(legal[*found]);
    out.position_infos.push_back(PositionInfo::from_position(pos));
  }
  return out;
}

std::vector<rules::San> decode_moves(std::span<const uint8_t> bytes) {
  std::vector<rules::San> out;
  out.reserve(bytes.size());
  rules::Chess pos;
  rules::MoveList legal;
  for (uint8_t b : bytes) {
    pos.legal_moves(legal);
    if (b >= legal.size()) break;
    out.push_back(rules::San::from_move(pos, legal[b]));
    pos.play_unchecked(legal[b]);
  }
  return out;
}

}  // namespace core
