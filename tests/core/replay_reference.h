// The straightforward replay that the fast one must match byte for byte:
// build the ordered legal list, find the one move the SAN names, store its
// place in the list, play it, and build the position's identity from
// scratch. Shared by the replay cross-checks.
#pragma once

#include <span>

#include "core/position_info.h"
#include "core/replay.h"
#include "rules/san.h"

namespace core::testing {

inline Replayed reference_replay(std::span<const rules::San> sans) {
  Replayed out;
  rules::Chess pos;
  for (const rules::San& san : sans) {
    const auto ply = static_cast<uint32_t>(out.move_bytes.size());
    const auto move = rules::san_to_move(pos, san.text());
    const rules::MoveList legal = pos.legal_moves();
    const auto index = move ? legal.index_of(*move) : std::nullopt;
    if (!index || *index > 255) {
      out.error = ReplayError{san.text(), ply};
      break;
    }
    out.move_bytes.push_back(static_cast<uint8_t>(*index));
    pos = pos.apply_raw(legal[*index]);
    out.position_infos.push_back(PositionInfo::from_position(pos));
  }
  return out;
}

// Checks replay_mainline and replay_mainline_moves against the reference.
inline void expect_same_replay(std::span<const rules::San> sans) {
  const Replayed expected = reference_replay(sans);
  const Replayed fast = replay_mainline(sans);
  EXPECT_EQ(fast.move_bytes, expected.move_bytes);
  EXPECT_EQ(fast.error, expected.error);
  ASSERT_EQ(fast.position_infos.size(), expected.position_infos.size());
  for (std::size_t i = 0; i < fast.position_infos.size(); ++i)
    ASSERT_EQ(fast.position_infos[i], expected.position_infos[i]) << "ply " << i + 1;
  const ReplayedMoves moves = replay_mainline_moves(sans);
  EXPECT_EQ(moves.move_bytes, expected.move_bytes);
  EXPECT_EQ(moves.error, expected.error);
}

}  // namespace core::testing
