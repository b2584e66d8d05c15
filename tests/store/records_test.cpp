/*
 * Pins the byte layout of stored games, opening classes and puzzles: each test encodes a value,
 * compares sizes or single bytes with figures worked out by hand, and decodes it again. Strings
 * and lists carry an eight-byte count in front, low byte first. Decoders read from the front and
 * ignore what follows the last field, but fail when a field is cut short.
 */
#include <gtest/gtest.h>

#include "core/records.h"
#include "store/records.h"

namespace store {
namespace {

GameRecord sample() {
  GameRecord r;
  r.meta.white = "Carlsen";
  r.meta.black = "Ding";
  r.meta.date = "2023.04.09";
  r.meta.eco = "C65";
  r.meta.white_elo = 2853;
  r.meta.black_elo = 2788;
  r.moves = {12, 3, 0, 7};
  return r;
}

TEST(GameRecordEncoding, HeaderThenMoveBytes) {
  const GameRecord r = sample();
  std::vector<uint8_t> bytes = encode_game_record(r);
  std::vector<uint8_t> header = core::encode_game_meta(r.meta);
  ASSERT_EQ(bytes.size(), header.size() + 8 + r.moves.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  EXPECT_EQ(bytes[header.size()], 4);  // u64 length of the move bytes
  EXPECT_EQ(bytes.back(), 7);
  EXPECT_EQ(decode_game_record(bytes), r);
}

TEST(GameRecordEncoding, TrailingBytesIgnoredTruncationFails) {
  const GameRecord r = sample();
  std::vector<uint8_t> bytes = encode_game_record(r);
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(decode_game_record(longer), r);
  // The length still promises four move bytes while three remain.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(decode_game_record(cut).error(), core::EncodingError::EndOfData);
}

TEST(OpeningClassEncoding, TwoLengthPrefixedStrings) {
  OpeningClass c{"B12", "Caro-Kann"};
  std::vector<uint8_t> bytes = encode_opening_class(c);
  std::vector<uint8_t> want = {3, 0, 0, 0, 0, 0, 0, 0, 'B', '1', '2', 9, 0, 0, 0, 0, 0, 0, 0,
                               'C', 'a', 'r', 'o', '-', 'K', 'a', 'n', 'n'};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(decode_opening_class(bytes), c);
  // Index 8 is the 'B', the first byte after the eight-byte length; 0xFF cannot occur in UTF-8.
  bytes[8] = 0xFF;  // not UTF-8
  EXPECT_FALSE(decode_opening_class(bytes).has_value());
}

TEST(PuzzleRecordEncoding, EmptyListsAndNegativePopularity) {
  core::PuzzleMeta p;
  p.source_id = "00sHx";
  p.fen = "8/8/8/8/8/8/8/K6k w - - 0 1";
  p.moves = {"a1a2"};
  p.rating = 1500;
  p.popularity = -5;
  std::vector<uint8_t> bytes = core::encode_puzzle_meta(p);
  // source_id, fen, moves (count + one), rating, deviation, popularity ...
  size_t pop = 8 + 5 + 8 + p.fen.size() + 8 + 8 + 4 + 2 + 2;
  // -5 as a 16-bit two's complement number is 0xFFFB, stored low byte first. The FEN has 27
  // characters, so pop is 72 and the whole record 102 bytes.
  EXPECT_EQ(bytes[pop], 0xFB);
  EXPECT_EQ(bytes[pop + 1], 0xFF);
  // themes, game_url and opening_tags: bare zero counts and lengths.
  EXPECT_EQ(bytes.size(), pop + 2 + 4 + 8 + 8 + 8);
  bytes.push_back(42);
  EXPECT_EQ(core::decode_puzzle_meta(bytes), p);
}

}  // namespace
}  // namespace store
