/*
 * Pins the byte format and text forms of the sacrifice store's records, keys, verdicts and tag
 * lists. The tests encode a value, compare sizes or exact bytes, and decode it again, so a change
 * of field width or order shows up even when a round trip would still succeed. Short input, bad
 * tags and unknown verdict numbers must come back as distinct errors. The hit tests share one
 * sample record whose text lengths are built into the expected sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sacrifice_records.h"

namespace store {
namespace {

// Leaves both evaluations and the verdict at their defaults, which the layout and damage tests
// rely on for a tail of exactly 6 bytes.
SacrificeHit sample_hit() {
  SacrificeHit h;
  h.game_id = 3;
  h.ply = 17;
  h.san = "Bxh7";  // 4 bytes
  h.material_delta_cp = -230;
  h.fen_before = std::string(56, 'b');
  h.fen_after = std::string(60, 'a');
  h.fen_after_ply = 21;
  return h;
}

TEST(SacrificeKey, PacksGameAndPly) {
  EXPECT_EQ(sacrifice_key(3, 17), 3u * 65536 + 17);
  EXPECT_EQ(sacrifice_key(0, 1), 1u);
  // The largest game and ply fill 48 bits, so the game id has to be widened to 64 bits before it
  // is shifted by 16; otherwise its upper half would be lost.
  EXPECT_EQ(sacrifice_key(0xFFFFFFFF, 0xFFFF), 0x0000FFFFFFFFFFFFull);
  EXPECT_EQ(sacrifice_key_game(sacrifice_key(123456, 9)), 123456u);
  EXPECT_EQ(sacrifice_key_ply(sacrifice_key(123456, 9)), 9u);
  // Keys sort by game first.
  EXPECT_LT(sacrifice_key(1, 65535), sacrifice_key(2, 0));
}

TEST(SacrificeHitEncoding, ExactLayout) {
  SacrificeHit h = sample_hit();
  const auto plain = encode_sacrifice_hit(h);
  // 162 = 4 (game) + 2 (ply) + 8+4 (SAN) + 4 (material) + 8+56 and 8+60 (positions) + 2 (end ply)
  // + 1 + 1 (absent evaluations) + 4 (verdict).
  EXPECT_EQ(plain.size(), 162u);
  // game id, ply and the SAN's length prefix, little-endian.
  EXPECT_EQ((std::vector<uint8_t>(plain.begin(), plain.begin() + 14)),
            (std::vector<uint8_t>{3, 0, 0, 0, 17, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  // Two absent evaluations, then the verdict as a u32.
  EXPECT_EQ((std::vector<uint8_t>(plain.end() - 6, plain.end())), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode_sacrifice_hit(plain), h);

  h.eval_before_cp = -35;
  h.eval_after_cp = 410;
  h.verdict = SacVerdict::Unclear;
  const auto full = encode_sacrifice_hit(h);
  // Each evaluation that is present adds a 4-byte value after its tag: 162 + 2 * 4 = 170.
  EXPECT_EQ(full.size(), 170u);
  // Tag 1, then -35 in two's complement (0xDD = 256 - 35); tag 1, then 410 = 0x019A with its low
  // byte first; then verdict 3.
  EXPECT_EQ((std::vector<uint8_t>(full.end() - 14, full.end())),
            (std::vector<uint8_t>{1, 0xDD, 0xFF, 0xFF, 0xFF, 1, 0x9A, 0x01, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(decode_sacrifice_hit(full), h);

  // Bytes after the tenth field are ignored.
  auto longer = full;
  longer.insert(longer.end(), {9, 9, 9});
  EXPECT_EQ(decode_sacrifice_hit(longer), h);
}

// The scan writes its candidates from views of its own buffers: the bytes
// must be the ones the owning record encodes to, evaluations or not.
TEST(SacrificeHitEncoding, ViewsEncodeAsTheRecord) {
  SacrificeHit bare = sample_hit();
  bare.san = "exd8=Q+";
  // Length prefixes count bytes, not characters: this text has 13 characters but takes 16 bytes.
  bare.fen_before = "Caf\u00e9 \u00d7 Stra\u00dfe";  // texts are stored as given, UTF-8 included
  SacrificeHit judged = sample_hit();
  judged.eval_before_cp = -35;
  judged.eval_after_cp = 410;
  judged.verdict = SacVerdict::Blunder;
  SacrificeHit empty;
  for (const SacrificeHit& h : {bare, judged, empty}) {
    const auto expected = encode_sacrifice_hit(h);
    SacrificeHitRef view;
    view.game_id = h.game_id;
    view.ply = h.ply;
    view.san = h.san;
    view.material_delta_cp = h.material_delta_cp;
    view.fen_before = h.fen_before;
    view.fen_after = h.fen_after;
    view.fen_after_ply = h.fen_after_ply;
    view.eval_before_cp = h.eval_before_cp;
    view.eval_after_cp = h.eval_after_cp;
    view.verdict = h.verdict;
    // Must stop the test on a mismatch, because the buffer below is sized from the expected bytes
    // and the writer is given only a pointer, no length.
    ASSERT_EQ(sacrifice_hit_size(view), expected.size());
    std::vector<uint8_t> written(expected.size() + 1, 0xEE);
    write_sacrifice_hit(view, written.data());
    EXPECT_EQ(written.back(), 0xEE);  // nothing past the record's size
    written.pop_back();
    EXPECT_EQ(written, expected);
  }
}

TEST(SacrificeHitEncoding, DamagedRecordsDoNotDecode) {
  SacrificeHit h = sample_hit();
  const auto bytes = encode_sacrifice_hit(h);
  const size_t before_tag = bytes.size() - 6;  // the first option tag

  auto bad_tag = bytes;
  bad_tag[before_tag] = 2;
  EXPECT_EQ(decode_sacrifice_hit(bad_tag).error(), core::EncodingError::InvalidMarker);

  auto bad_verdict = bytes;
  // The low byte of the verdict; 4 is the first number past Unclear (3).
  bad_verdict[bytes.size() - 4] = 4;
  EXPECT_EQ(decode_sacrifice_hit(bad_verdict).error(), core::EncodingError::InvalidVariant);

  // The cuts leave no data at all, end halfway through the ply (byte 5 of 6), and drop the
  // verdict's last byte.
  for (size_t cut : {size_t{0}, size_t{5}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(decode_sacrifice_hit(std::span(bytes).first(cut)).error(), core::EncodingError::EndOfData);
  }
}

TEST(SacVerdictEncoding, IndexAsU32) {
  EXPECT_EQ(encode_sac_verdict(SacVerdict::Blunder), (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(decode_sac_verdict(std::vector<uint8_t>{2, 0, 0, 0}), SacVerdict::Blunder);
  EXPECT_EQ(decode_sac_verdict(std::vector<uint8_t>{0, 0, 0, 0, 7}), SacVerdict::Pending);
  EXPECT_EQ(decode_sac_verdict(std::vector<uint8_t>{4, 0, 0, 0}).error(), core::EncodingError::InvalidVariant);
  // Read as a little-endian u32 this is 16777216, so the upper bytes count too; looking at the
  // first byte alone would give Pending.
  EXPECT_EQ(decode_sac_verdict(std::vector<uint8_t>{0, 0, 0, 1}).error(), core::EncodingError::InvalidVariant);
  EXPECT_EQ(decode_sac_verdict(std::vector<uint8_t>{1, 0, 0}).error(), core::EncodingError::EndOfData);
}

TEST(TagListEncoding, CountThenTexts) {
  const std::vector<std::string> tags = {"Greek gift", "\u00e9"};
  const auto bytes = encode_tag_list(tags);
  // The entry count, then a length and text for each tag; the accented letter takes two bytes in
  // UTF-8.
  EXPECT_EQ(bytes.size(), 8u + 8 + 10 + 8 + 2);
  EXPECT_EQ(decode_tag_list(bytes), tags);
  EXPECT_EQ(decode_tag_list(encode_tag_list({})), std::vector<std::string>{});
  // A damaged count must not allocate its way to a crash.
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // The count claims 2^63 - 1 tags with no bytes behind it, so decoding has to run out of data
  // instead of reserving space for them.
  EXPECT_EQ(decode_tag_list(huge).error(), core::EncodingError::EndOfData);
}

TEST(SacVerdictText, WordsInAnyLetterCase) {
  struct Case {
    std::string text;
    std::optional<SacVerdict> verdict;
  };
  const std::vector<Case> cases = {
      {"pending", SacVerdict::Pending}, {"Sacrifice", SacVerdict::Sacrifice}, {"Blunder", SacVerdict::Blunder},
      {"UNCLEAR", SacVerdict::Unclear}, {"", std::nullopt},                   {" blunder", std::nullopt},
      {"blunders", std::nullopt},       {"draw", std::nullopt},               {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = sac_verdict_from_str(c.text);
    if (c.verdict) {
      EXPECT_EQ(v, *c.verdict);
      EXPECT_EQ(sac_verdict_from_str(to_string(*c.verdict)), *c.verdict);
    } else {
      // The message quotes the input unchanged, including the leading space, the empty text and
      // the byte that is not valid UTF-8.
      EXPECT_EQ(v.error(), "verdict `" + c.text + "` must be one of pending/sacrifice/blunder/unclear");
    }
  }
}

}  // namespace
}  // namespace store
