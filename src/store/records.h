// Public header of store.
// Stored records of the game database: the game record (header, then the
// main line's move-index bytes) and a game's classified opening (ECO code,
// name). Both use the compact binary encoding; trailing bytes are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/game_meta.h"

namespace store {

// A stored game: the value of `games`.
struct GameRecord {
  core::GameMeta meta;
  std::vector<uint8_t> moves;

  bool operator==(const GameRecord&) const = default;
};

// Sized exactly before it is written, in one buffer.
std::vector<uint8_t> encode_game_record(const core::GameMeta& meta, std::span<const uint8_t> moves);
// The same encoding in two steps, for callers that place many records in
// one buffer: the exact size, then the bytes written at `out`, which has
// room for that size.
size_t game_record_size(const core::GameMeta& meta, std::span<const uint8_t> moves);
void write_game_record(const core::GameMeta& meta, std::span<const uint8_t> moves, uint8_t* out);
inline std::vector<uint8_t> encode_game_record(const GameRecord& r) { return encode_game_record(r.meta, r.moves); }
core::EncodingResult<GameRecord> decode_game_record(std::span<const uint8_t> bytes);

// A game's classified opening: the value of `opening_class`.
struct OpeningClass {
  std::string eco;
  std::string name;

  bool operator==(const OpeningClass&) const = default;
};

std::vector<uint8_t> encode_opening_class(const OpeningClass& c);
core::EncodingResult<OpeningClass> decode_opening_class(std::span<const uint8_t> bytes);

}  // namespace store
