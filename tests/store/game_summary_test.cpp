// The in-place record reader of the explorer and the filters against the
// full record decoder:
// same fields on sound records, same error on every damaged one.
#include <gtest/gtest.h>

#include "store/internal/game_summary.h"
#include "store/records.h"

namespace store {
namespace {

GameRecord record(std::string white, std::string opening, std::vector<uint8_t> moves) {
  GameRecord r;
  r.meta.white = std::move(white);
  r.meta.black = "Ding";
  r.meta.event = "Candidates";
  r.meta.date = "2023.04.09";
  r.meta.result = "1/2-1/2";
  r.meta.eco = "C65";
  r.meta.opening = std::move(opening);
  r.meta.white_elo = 2853;
  r.meta.black_elo = 0;
  r.moves = std::move(moves);
  return r;
}

// Both readers on the same bytes: equal fields, or the same error.
void expect_same_as_decoder(const std::vector<uint8_t>& bytes, const std::string& what) {
  auto full = decode_game_record(bytes);
  auto summary = read_game_summary(bytes);
  ASSERT_EQ(full.has_value(), summary.has_value()) << what;
  if (!full) {
    EXPECT_EQ(full.error(), summary.error()) << what;
    return;
  }
  EXPECT_EQ(summary->white, full->meta.white) << what;
  EXPECT_EQ(summary->black, full->meta.black) << what;
  EXPECT_EQ(summary->result, full->meta.result) << what;
  EXPECT_EQ(summary->eco, full->meta.eco) << what;
  EXPECT_EQ(summary->opening, full->meta.opening) << what;
  EXPECT_EQ(summary->white_elo, full->meta.white_elo) << what;
  EXPECT_EQ(summary->black_elo, full->meta.black_elo) << what;
  EXPECT_EQ(std::vector<uint8_t>(summary->moves.begin(), summary->moves.end()), full->moves) << what;
}

TEST(GameSummary, AgreesWithTheFullDecoderOnSoundAndDamagedRecords) {
  const std::vector<std::pair<std::string, GameRecord>> cases = {
      {"ascii", record("Carlsen", "Ruy Lopez", {12, 3, 0, 7})},
      {"no moves", record("Carlsen", "", {})},
      {"non-ascii name", record("Ćirić, Dragoljub", "Ruy Lopez", {1, 2})},
      {"text of 200 bytes", record("Carlsen", std::string(200, 'x'), {5})},
      {"move bytes above 127", record("Carlsen", "Ruy Lopez", {200, 255, 128})},
  };
  for (const auto& [name, r] : cases) {
    const std::vector<uint8_t> bytes = encode_game_record(r);
    expect_same_as_decoder(bytes, name);
    // Bytes after the record are ignored.
    std::vector<uint8_t> longer = bytes;
    longer.insert(longer.end(), {0xFF, 0x80, 1});
    expect_same_as_decoder(longer, name + ", trailing bytes");
    // Every cut: lengths, texts, ratings and moves each end early somewhere.
    for (size_t n = 0; n < bytes.size(); ++n) {
      expect_same_as_decoder(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n),
                             name + ", cut at " + std::to_string(n));
    }
    // Every single damaged byte: a stray 0xFF is never UTF-8, and in a length
    // field it runs the length past the end.
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::vector<uint8_t> damaged = bytes;
      damaged[i] = 0xFF;
      expect_same_as_decoder(damaged, name + ", byte " + std::to_string(i) + " damaged");
    }
  }
}

// Texts of 64 KiB and more: the fast path gives them to the exact reader,
// whole or cut.
TEST(GameSummary, TextsOf64KiBAndMoreReadExactly) {
  for (size_t length : {size_t(0xFFFF), size_t(0x10000), size_t(70000)}) {
    const std::vector<uint8_t> bytes = encode_game_record(record("Carlsen", std::string(length, 'x'), {5}));
    expect_same_as_decoder(bytes, std::to_string(length));
    expect_same_as_decoder(std::vector<uint8_t>(bytes.begin(), bytes.end() - 20), std::to_string(length) + ", cut");
  }
}

// A fault in an early text is reported even when a later length is also
// broken: the order of the checks is the decoder's.
TEST(GameSummary, FirstFaultInDecoderOrderWins) {
  std::vector<uint8_t> bytes = encode_game_record(record("Carlsen", "Ruy Lopez", {1}));
  bytes[8] = 0xC3;  // White's first byte starts a two-byte sequence that does not continue
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 3);
  EXPECT_EQ(read_game_summary(cut).error(), core::EncodingError::InvalidUtf8);
  EXPECT_EQ(decode_game_record(cut).error(), core::EncodingError::InvalidUtf8);
}

}  // namespace
}  // namespace store
