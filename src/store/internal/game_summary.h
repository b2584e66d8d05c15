// The fields of a stored game record that the opening explorer counts with
// (both names, the result, both ratings and the move-index bytes) and that
// the game filters test (the names, ECO code and opening), read in place
// from the record's bytes without allocating. A record that the full
// decoder (decode_game_record) rejects is rejected here with the same
// error, so a damaged game fails an explorer call exactly as it would fail
// a full read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/binary.h"

namespace store {

// Views into the record's bytes; they live as long as those bytes.
struct GameSummary {
  std::string_view white;
  std::string_view black;
  std::string_view result;
  std::string_view eco;
  std::string_view opening;
  uint16_t white_elo = 0;
  uint16_t black_elo = 0;
  std::span<const uint8_t> moves;
};

// Reads the summary of one `games` value. Trailing bytes are ignored, as
// the full decoder ignores them.
core::EncodingResult<GameSummary> read_game_summary(std::span<const uint8_t> record);

}  // namespace store
