// Replay of games into their stored forms: a SAN main line into move-index
// bytes (each byte the move's index in the ordered legal list) with the
// identity of every position reached, and move-index bytes back into SAN or
// positions. Games always start from the standard start position.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/position_info.h"
#include "rules/position.h"
#include "rules/san.h"

namespace core {

// The first SAN of a main line that did not resolve to exactly one legal
// move, with the number of plies played before it.
struct ReplayError {
  std::string san;
  uint32_t ply = 0;

  // "illegal or ambiguous SAN at ply <ply>: <san>"
  std::string text() const;
  friend bool operator==(const ReplayError&, const ReplayError&) = default;
};

struct Replayed {
  std::vector<uint8_t> move_bytes;
  std::vector<PositionInfo> position_infos;  // the position after each ply
  std::optional<ReplayError> error;
};

// Replays from the start position; keeps the plies before the first failure.
Replayed replay_mainline(std::span<const rules::San> sans);

// The move bytes of a main line without the position identities.
struct ReplayedMoves {
  std::vector<uint8_t> move_bytes;
  std::optional<ReplayError> error;
};

// replay_mainline's bytes and error alone, for readers that only check or
// print games (no identity of each position is built).
ReplayedMoves replay_mainline_moves(std::span<const rules::San> sans);

// SAN of each byte until the first byte that indexes past the legal list.
std::vector<rules::San> decode_moves(std::span<const uint8_t> bytes);

// Calls visitor(ply, position) after each ply (ply counted from 1) until the
// bytes end, a byte is out of range, or the visitor answers false.
template <class Visitor>
void walk_positions(std::span<const uint8_t> bytes, Visitor&& visitor) {
  rules::Chess pos;
  uint32_t ply = 0;
  for (uint8_t b : bytes) {
    const auto move = pos.legal_move_at(b);
    if (!move) return;
    pos.play_unchecked(*move);
    if (!visitor(++ply, static_cast<const rules::Chess&>(pos))) return;
  }
}

}  // namespace core
