/*
 * Pins the exact bytes of the index keys and checks two helpers beside them, the averaged game
 * rating and the start-position test on a FEN. Date, player, rating and ECO keys end in the game
 * id as eight lower-case hex digits, behind a | for dates and a NUL byte for the rest, so
 * comparing keys as strings orders them by the leading part and then by id. The tests work on
 * literal values and share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"
#include "store/keys.h"

namespace store {
namespace {

using namespace std::string_literals;

TEST(IndexKeys, DateKeys) {
  struct Case {
    std::string date;
    uint32_t id;
    std::string key;
  };
  // A date with its year known keeps its question marks; one without any known part, even an empty
  // one, becomes 0000.00.00. Id 1234 is 0x4d2.
  const Case cases[] = {
      {"2019.05.04", 1234, "2019.05.04|000004d2"},
      {"2019.??.??", 1, "2019.??.??|00000001"},
      {"????.??.??", 0, "0000.00.00|00000000"},
      {"?", 7, "0000.00.00|00000007"},
      {"", 4294967295u, "0000.00.00|ffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(date_key(c.date, c.id), c.key) << c.date;
}

TEST(IndexKeys, PlayerKeysLowerCaseWithFullUnicodeMapping) {
  // The s suffix keeps the embedded NULs, and ending the literal after \0 stops the next digits
  // from joining the octal escape.
  EXPECT_EQ(player_key("ÉCOLE B", "2019.05.04", 1234), "école b\0"s "2019.05.04\0"s "000004d2");
  EXPECT_EQ(player_key("Carlsen, Magnus", "", 0), "carlsen, magnus\0"s "0000.00.00\0"s "00000000");
  // Full case mapping: İ lower-cases to i with a combining dot above.
  EXPECT_EQ(player_key("İ", "2000", 1), "i\xCC\x87\0"s "2000\0"s "00000001");
  // No trimming: a name of one space keeps it.
  EXPECT_EQ(player_key(" ", "2000", 1), " \0"s "2000\0"s "00000001");
  // Equal after lower-casing gives the same key for both sides.
  EXPECT_EQ(player_key("ANAND", "2001.01.01", 5), player_key("anand", "2001.01.01", 5));
}

// ASCII names take a shortcut around the case library; it must give the
// library's bytes for every ASCII character, alone and beside other text.
TEST(IndexKeys, AsciiNamesLowerCaseLikeTheCaseLibrary) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
  // The last name holds the characters just outside A-Z and a-z, which an off-by-one range would
  // change.
  for (const std::string& name : {every_ascii, "Kasparov, Garry"s, "ANAND V."s, "Zz@[`{"s}) {
    EXPECT_EQ(player_key(name, "2000", 3), base::to_lower(name) + "\0"s "2000\0"s "00000003") << name;
  }
  std::string appended = "x";
  append_player_key(appended, "ÉCOLE", "2000", 3);
  EXPECT_EQ(appended, "x" + player_key("ÉCOLE", "2000", 3));
}

TEST(IndexKeys, RatingKeysAndGameRating) {
  EXPECT_EQ(rating_key(2415, 1234), "02415\0"s "000004d2");
  EXPECT_EQ(rating_key(0, 0), "00000\0"s "00000000");
  EXPECT_EQ(rating_key(65535, 26), "65535\0"s "0000001a");
  EXPECT_EQ(rating_key(1500, 26).size(), 14u);

  struct Case {
    uint16_t white, black, rating;
  };
  // Zero means unrated, so the other rating stands alone. Two ratings average rounded down: 4601 /
  // 2 gives 2300. The sum 65535 + 1 needs more than 16 bits.
  const Case cases[] = {{2400, 0, 2400}, {0, 2400, 2400}, {2401, 2400, 2400}, {0, 0, 0},
                        {2400, 2201, 2300}, {65535, 65535, 65535}, {65535, 1, 32768}};
  for (const Case& c : cases) EXPECT_EQ(game_rating(c.white, c.black), c.rating) << c.white << " " << c.black;
}

TEST(IndexKeys, EcoKeysKeepTheTextAsStored) {
  EXPECT_EQ(eco_key("B12", 1234), "B12\0"s "000004d2");
  EXPECT_EQ(eco_key("b12", 1), "b12\0"s "00000001");
}

TEST(IndexKeys, KeysSortByLeadingPartThenId) {
  // Without the zero padding "999" would sort after "1000".
  EXPECT_LT(rating_key(999, 0xffffffff), rating_key(1000, 0));
  EXPECT_LT(date_key("2019.05.04", 9), date_key("2019.05.04", 10));
  EXPECT_LT(player_key("a", "2019", 0xff), player_key("a", "2019", 0x100));
}

TEST(StartFen, BoardAndSideToMoveOnly) {
  const std::string board = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR";
  EXPECT_TRUE(is_start_fen(board + " w KQkq - 0 1"));
  EXPECT_TRUE(is_start_fen(board + " w - - 5 9"));
  EXPECT_TRUE(is_start_fen(board + "\t w\t\tKQkq"));
  EXPECT_TRUE(is_start_fen("  " + board + " w"));
  EXPECT_TRUE(is_start_fen(board + "\u3000w"));  // ideographic space is White_Space
  EXPECT_FALSE(is_start_fen(board + " b KQkq - 0 1"));
  EXPECT_FALSE(is_start_fen(board));
  EXPECT_FALSE(is_start_fen(board + " "));
  EXPECT_FALSE(is_start_fen(board + " wb"));
  EXPECT_FALSE(is_start_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 1"));
  EXPECT_FALSE(is_start_fen(""));
}

}  // namespace
}  // namespace store
