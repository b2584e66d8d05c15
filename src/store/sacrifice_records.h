// Public header of store.
// Stored records of the sacrifice finder: a candidate move found by the
// material scan (`sacrifices`), the user's verdict on it (`sac_verdict`) and
// the user's tags (`sac_tags`). The three tables share one key, the game id
// shifted left by 16 bits ORed with the ply, so a verdict or tag set once
// finds its candidate again after every rescan. The byte forms below are
// part of the database file format; readers ignore bytes after the last
// field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/binary.h"

namespace store {

// A candidate's verdict; the numbers are the stored index.
enum class SacVerdict : uint32_t { Pending = 0, Sacrifice = 1, Blunder = 2, Unclear = 3 };

// "pending", "sacrifice", "blunder" or "unclear".
std::string_view to_string(SacVerdict v);

// The verdict a text names, compared after full Unicode lower-casing; any
// other text fails with "verdict `{text}` must be one of
// pending/sacrifice/blunder/unclear", quoting the text as given.
base::Result<SacVerdict, std::string> sac_verdict_from_str(std::string_view text);

// One candidate move. Evaluations are from the mover's side, in centipawns.
struct SacrificeHit {
  uint32_t game_id = 0;
  uint16_t ply = 0;  // the candidate move, 1 = White's first move
  std::string san;
  int32_t material_delta_cp = 0;  // the mover's balance at the window's end minus just before `ply`
  std::string fen_before;         // before `ply`
  std::string fen_after;          // after ply `fen_after_ply`, the window's end
  uint16_t fen_after_ply = 0;
  std::optional<int32_t> eval_before_cp;
  std::optional<int32_t> eval_after_cp;
  SacVerdict verdict = SacVerdict::Pending;  // the engine's; pending until judged

  bool operator==(const SacrificeHit&) const = default;
};

// The key of the three sacrifice tables; keys sort by game, then ply.
constexpr uint64_t sacrifice_key(uint32_t game_id, uint16_t ply) { return (uint64_t{game_id} << 16) | ply; }
constexpr uint32_t sacrifice_key_game(uint64_t key) { return static_cast<uint32_t>(key >> 16); }
constexpr uint16_t sacrifice_key_ply(uint64_t key) { return static_cast<uint16_t>(key & 0xFFFF); }

// A candidate read in place: its texts are views into the stored bytes and
// live as long as they do. Reading one checks exactly what decoding does.
struct SacrificeHitRef {
  uint32_t game_id = 0;
  uint16_t ply = 0;
  std::string_view san;
  int32_t material_delta_cp = 0;
  std::string_view fen_before;
  std::string_view fen_after;
  uint16_t fen_after_ply = 0;
  std::optional<int32_t> eval_before_cp;
  std::optional<int32_t> eval_after_cp;
  SacVerdict verdict = SacVerdict::Pending;

  SacrificeHit to_hit() const;
};

// The ten fields in declaration order: 42 bytes plus the three texts' bytes,
// plus 4 for each evaluation present; the verdict as a u32.
std::vector<uint8_t> encode_sacrifice_hit(const SacrificeHit& hit);
// The same written at `out`, which has room for sacrifice_hit_size bytes.
size_t sacrifice_hit_size(const SacrificeHit& hit);
void write_sacrifice_hit(const SacrificeHit& hit, uint8_t* out);
// The same bytes from a candidate whose texts are views (the scan writes its
// texts into buffers of its own rather than strings).
size_t sacrifice_hit_size(const SacrificeHitRef& hit);
void write_sacrifice_hit(const SacrificeHitRef& hit, uint8_t* out);
core::EncodingResult<SacrificeHit> decode_sacrifice_hit(std::span<const uint8_t> bytes);
core::EncodingResult<SacrificeHitRef> read_sacrifice_hit(std::span<const uint8_t> bytes);

// A verdict alone: its index as a u32. An index of 4 or more is
// InvalidVariant.
std::vector<uint8_t> encode_sac_verdict(SacVerdict v);
core::EncodingResult<SacVerdict> decode_sac_verdict(std::span<const uint8_t> bytes);

// A tag list: a u64 count, then each text with its u64 length.
std::vector<uint8_t> encode_tag_list(std::span<const std::string> tags);
core::EncodingResult<std::vector<std::string>> decode_tag_list(std::span<const uint8_t> bytes);

}  // namespace store
