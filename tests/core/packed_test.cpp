/*
 * Pins down the packed form of a position byte by byte, together with the material key, the
 * feature list and the hash derived from positions. A setup holds eight bytes for the occupied
 * squares, then piece codes at two per byte, then two flag bytes. The same expected setup is
 * reused for encoding, for the material key and for the identity read from a FEN, so these routes
 * must agree.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/packed.h"
#include "core/position_info.h"
#include "rules/fen.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kStartSetup = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x42, 0x35, 0x63, 0x24, 0x11,
                           0x11, 0x11, 0x11, 0x77, 0x77, 0x77, 0x77, 0xA8, 0x9B, 0xC9, 0x8A, 0x1E, 0x00};

// The parse result is dereferenced unchecked, so only valid FEN texts may be passed.
rules::Chess fen(const char* text) { return *rules::parse_fen(text); }

TEST(Packed, SetupBytes) {
  EXPECT_EQ(packed::encode_setup(rules::Chess()), kStartSetup);
  EXPECT_EQ(packed::encode_setup(fen("4k3/8/8/8/8/8/8/4K3 b - - 0 1")),
            (Bytes{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x6C, 0x01, 0x00}));
  // En-passant square d6 (43) with White to move: flag bit 5 and the square in bits 6-11.
  const Bytes ep = packed::encode_setup(fen("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1"));
  // Four pieces need two code bytes, so the size is 8 + 2 + 2 = 12 and the flags start at byte 10,
  // low byte first.
  ASSERT_EQ(ep.size(), 12u);
  EXPECT_EQ(ep[10] | ep[11] << 8, (1 << 5) | (43 << 6));
  // Odd piece count: the last code sits in the high half, the low half is 0.
  const Bytes odd = packed::encode_setup(fen("4k3/8/8/8/8/8/8/R3K3 w Q - 0 1"));
  EXPECT_EQ(odd, (Bytes{0x11, 0, 0, 0, 0, 0, 0, 0x10, 0x46, 0xC0, 0x04, 0x00}));
}

TEST(Packed, MaterialKey) {
  EXPECT_EQ(packed::material_sig(kStartSetup), 0x0042082201082088ULL);
  EXPECT_EQ(packed::pack_material({8, 2, 2, 2, 1}, {8, 2, 2, 2, 1}), 0x0042082201082088ULL);
  // The 32 pieces need 16 code bytes after the first eight, so 24 bytes are the least that will
  // do; cuts at 9 and 20 end among the codes.
  EXPECT_EQ(packed::material_sig(std::span(kStartSetup).first(9)), std::nullopt);
  EXPECT_EQ(packed::material_sig(std::span(kStartSetup).first(20)), std::nullopt);
  EXPECT_EQ(packed::material_sig(std::span(kStartSetup).first(24)), 0x0042082201082088ULL);  // flags not needed
  EXPECT_EQ(packed::material_sig(Bytes(10, 0)), 0u);
  // Each count keeps only six bits: 64 becomes 0 and 65 becomes 1, without spilling into the
  // neighbouring field.
  EXPECT_EQ(packed::pack_material({64, 65, 0, 0, 0}, {0, 0, 0, 0, 63}), (1ULL << 6) | (63ULL << 54));
  // Kings, padding and codes above 12 count for nothing.
  EXPECT_EQ(packed::material_sig(Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0x6F, 0, 0}), 0u);
}

TEST(PositionInfo, FeaturesAndIdentity) {
  const PositionInfo info = PositionInfo::from_position(rules::Chess());
  ASSERT_EQ(info.features.size(), 32u);
  EXPECT_EQ(std::vector<uint16_t>(info.features.begin(), info.features.begin() + 8),
            (std::vector<uint16_t>{384, 129, 258, 515, 644, 261, 134, 391}));
  EXPECT_EQ(std::vector<uint16_t>(info.features.end() - 8, info.features.end()),
            (std::vector<uint16_t>{504, 249, 378, 635, 764, 381, 254, 511}));
  EXPECT_EQ(info.zobrist, 0x0936718CB6D07DC7ULL);
  EXPECT_EQ(info.setup, kStartSetup);

  const auto id = identity_from_fen(rules::kStartFen);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->first, 0x0936718CB6D07DC7ULL);
  EXPECT_EQ(id->second, kStartSetup);
  EXPECT_EQ(identity_from_fen("4k3/8/8/8/8/8/8/4K3 w - - 0 1")->first, 0xE0BAA30C79E5A6ABULL);
  // This text has eight good ranks but lacks a king, so it fails as a position, whereas "x"
  // already fails as text.
  EXPECT_EQ(identity_from_fen("8/8/8/8/8/8/8/4K3 w - - 0 1").error(), "invalid FEN/EPD: Position(PositionError)");
  EXPECT_EQ(identity_from_fen("x").error(), "invalid FEN/EPD: Invalid(\"expected 8 ranks, got 1\")");
}

}  // namespace
}  // namespace core
