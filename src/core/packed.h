// Byte forms of positions kept in database files: the packed setup and the
// material key. Every field, order and bit position is a stored format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rules/position.h"

namespace core::packed {

// Occupancy (u64 LE), one 4-bit piece code per occupied square in ascending
// order (high half first), then the flags word (u16 LE). 10 + ceil(n/2)
// bytes for n pieces.
std::vector<uint8_t> encode_setup(const rules::Chess& pos);

// Ten 6-bit piece counts (pawn..queen, White then Black) of a packed setup;
// none when the bytes are too short for the pieces they announce.
std::optional<uint64_t> material_sig(std::span<const uint8_t> setup);

// The material key of given counts (pawn, knight, bishop, rook, queen),
// each taken modulo 64.
uint64_t pack_material(const std::array<uint16_t, 5>& white, const std::array<uint16_t, 5>& black);

}  // namespace core::packed
