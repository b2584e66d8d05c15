// Random PGN-like input through the whole chain (tokenizer, builder,
// resolution, JSON, stored record) and random damage to stored records:
// nothing may crash, and every tree that is built must survive its record.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "core/resolved_tree.h"
#include "pgn/game_reader.h"

namespace pgn {
namespace {

// Pieces are joined with no separator of their own, so one without a trailing space fuses with the
// next: "(" and "e4 " give "(e4 ", and "\xe9" puts a byte that is not valid UTF-8 right before
// whatever follows. Braces, quotes and brackets open and close at random.
std::string random_pgn(std::mt19937& rng, std::size_t pieces) {
  static const char* kPieces[] = {"e4 ", "e5 ", "Nf3 ", "Nc6 ", "Bb5 ", "a6 ", "O-O ", "0-0-0 ", "exd5 ", "d4 ",
                                  "1. ", "2... ", "(", ")", "{", "}", "{note} ", "$1 ", "$300 ", "; rest\n",
                                  "\n%esc\n", "[", "]", "\"", "\\", "[Event \"x\"]\n", "1-0 ", "* ", "\xe9",
                                  "\xEF\xBB\xBF", "\xc3\xa9", "Z0 ", "-- ", "e8=Q ", "\t", "\r\n", "!?"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) out += kPieces[pick(rng)];
  return out;
}

TEST(Robustness, RandomPgnThroughTheWholeChain) {
  std::mt19937 rng(20241214);
  std::size_t trees = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text = random_pgn(rng, 400);
    MemorySource src(text);
    GameReader reader(src);
    for (;;) {
      auto g = reader.next_game();
      ASSERT_TRUE(g.has_value());
      if (!*g) break;
      const ParsedGame& game = **g;
      // A game can come without a tree, with bare moves only; it then has no record to check.
      if (!game.tree) continue;
      ++trees;
      std::vector<uint8_t> bytes = core::encode_game_tree(*game.tree);
      ASSERT_EQ(core::decode_game_tree(bytes).value(), *game.tree) << text;
      (void)core::to_json(core::resolve_tree(*game.tree)).dump();
    }
  }
  // Guards against an empty pass: if the reader built no trees, the loop above would check nothing
  // and still succeed.
  EXPECT_GT(trees, 100u);
}

TEST(Robustness, DamagedRecordsNeverCrash) {
  std::mt19937 rng(7);
  std::string text = "{pre} 1. e4 {a} e5 (1... c5 $1 (1... e6 {b} 2. d4) 2. Nf3) 2. Nf3 $2 Nc6 (2... d6 ()) 3. Bb5 1-0";
  MemorySource src(text);
  GameReader reader(src);
  auto game = reader.next_game().value();
  ASSERT_TRUE(game && game->tree);
  const std::vector<uint8_t> good = core::encode_game_tree(*game->tree);
  // Both ends are inclusive, and size() - 1 relies on the record not being empty.
  std::uniform_int_distribution<std::size_t> at(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bad = good;
    // One, two or three writes in turn: i = 0 gives one, i = 2 gives three. A position can repeat
    // and a byte can get its old value, so decoding may well succeed and neither outcome is
    // asserted.
    for (int k = 1 + i % 3; k > 0; --k) bad[at(rng)] = static_cast<uint8_t>(byte(rng));
    auto r = core::decode_game_tree(bad);
    if (r) (void)core::resolve_tree(*r);
  }
}

}  // namespace
}  // namespace pgn
