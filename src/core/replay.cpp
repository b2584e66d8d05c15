#include "core/replay.h"

#include <fmt/format.h>

#include <type_traits>

#include "rules/san_index.h"
#include "rules/zobrist.h"

namespace core {
namespace {

// Plays the SANs from the start position, appending each move's byte and
// calling after_ply(before, move, after) after every ply; the first SAN that
// does not name exactly one legal move (or whose index would not fit a
// byte) stops the replay and is returned.
template <class AfterPly>
std::optional<ReplayError> replay_into(std::span<const rules::San> sans, std::vector<uint8_t>& bytes,
                                       AfterPly&& after_ply) {
  constexpr bool kWantsBefore = std::is_invocable_v<AfterPly, const rules::Chess&, const rules::Move&, const rules::Chess&>;
  rules::Chess pos;
  rules::SanPattern pattern;
  for (const rules::San& san : sans) {
    const auto ply = static_cast<uint32_t>(bytes.size());
    if (!rules::SanPattern::parse_into(san.text(), pattern)) return ReplayError{san.text(), ply};
    // The pattern must fit exactly one legal move, and that move's place in
    // the ordered legal list is the stored byte.
    const auto found = rules::resolve_san_indexed(pos, pattern);
    if (!found || found->index > 255) return ReplayError{san.text(), ply};
    bytes.push_back(static_cast<uint8_t>(found->index));
    if constexpr (kWantsBefore) {
      const rules::Chess before = pos;
      pos.play_unchecked(found->move);
      after_ply(before, found->move, static_cast<const rules::Chess&>(pos));
    } else {
      pos.play_unchecked(found->move);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ReplayError::text() const { return fmt::format("illegal or ambiguous SAN at ply {}: {}", ply, san); }

Replayed replay_mainline(std::span<const rules::San> sans) {
  Replayed out;
  out.move_bytes.reserve(sans.size());
  out.position_infos.reserve(sans.size());
  // The key is carried from ply to ply instead of hashing every position.
  uint64_t key = rules::Chess().zobrist_hash();
  out.error = replay_into(sans, out.move_bytes,
                          [&](const rules::Chess& before, const rules::Move& m, const rules::Chess& after) {
                            key = rules::zobrist::hash_after(key, before, m, after);
                            out.position_infos.push_back(PositionInfo::from_position(after, key));
                          });
  return out;
}

ReplayedMoves replay_mainline_moves(std::span<const rules::San> sans) {
  ReplayedMoves out;
  out.move_bytes.reserve(sans.size());
  out.error = replay_into(sans, out.move_bytes, [] {});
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
