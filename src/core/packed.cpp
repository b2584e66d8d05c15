/*
 * Packs a position into setup bytes and counts pieces straight from such bytes, without rebuilding
 * a board. encode_setup lays down occupancy, piece codes and flags; material_sig walks the first
 * two by the same nibble order and hands its counts to pack_material, so keys from stored bytes
 * and from plain counts agree.
 */
#include "core/packed.h"

#include <bit>

#include "base/le.h"

namespace core::packed {

std::vector<uint8_t> encode_setup(const rules::Chess& pos) {
  using rules::Color;
  using rules::Square;
  const rules::Board& b = pos.board();
  const rules::Bitboard occ = b.occupied();
  const int n = occ.count();
  // Zero fill matters: codes are ORed in, and an odd piece count leaves the last low half 0. Three
  // pieces give 10 + 2 = 12 bytes.
  std::vector<uint8_t> out(10 + (n + 1) / 2, 0);
  base::store_u64(out.data(), occ.bits);
  // The board's square codes are the packed piece codes (1 + colour * 6 +
  // role), two to a byte, high half first.
  uint8_t* codes = out.data() + 8;
  int i = 0;
  for (Square s : occ) {
    const uint8_t code = b.code_at(s);
    codes[i >> 1] |= (i & 1) ? code : static_cast<uint8_t>(code << 4);
    ++i;
  }
  uint16_t flags = 0;
  if (pos.turn() == Color::Black) flags |= 1;
  const rules::Bitboard rights = pos.castling_rights();
  if (rights.contains(rules::sq::H1)) flags |= 1 << 1;
  if (rights.contains(rules::sq::A1)) flags |= 1 << 2;
  if (rights.contains(rules::sq::H8)) flags |= 1 << 3;
  if (rights.contains(rules::sq::A8)) flags |= 1 << 4;
  // Bit 5 marks presence, so square index 0 stays distinct from none. Index 20 adds 32 + 1280.
  if (const auto ep = pos.ep_square()) flags |= static_cast<uint16_t>((1 << 5) | (ep->index << 6));
  base::store_u16(out.data() + 8 + (n + 1) / 2, flags);
  return out;
}

std::optional<uint64_t> material_sig(std::span<const uint8_t> setup) {
  if (setup.size() < 10) return std::nullopt;
  const uint64_t occ = base::load_u64(setup.data());
  const std::size_t n = static_cast<std::size_t>(std::popcount(occ));
  if (setup.size() < 8 + (n + 1) / 2) return std::nullopt;
  std::array<uint16_t, 5> white{}, black{};
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t byte = setup[8 + i / 2];
    const uint8_t code = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    // Kings (codes 6 and 12) match neither range and stay uncounted.
    if (code >= 1 && code <= 5) ++white[code - 1];
    else if (code >= 7 && code <= 11) ++black[code - 7];
  }
  return pack_material(white, black);
}

uint64_t pack_material(const std::array<uint16_t, 5>& white, const std::array<uint16_t, 5>& black) {
  uint64_t key = 0;
  for (int r = 0; r < 5; ++r) {
    // White fills bits 0–29, Black 30–59; two black rooks add 2 << 48. The modulo keeps a count
    // out of its neighbour's bits.
    key |= static_cast<uint64_t>(white[r] % 64) << (6 * r);
    key |= static_cast<uint64_t>(black[r] % 64) << (30 + 6 * r);
  }
  return key;
}

}  // namespace core::packed
