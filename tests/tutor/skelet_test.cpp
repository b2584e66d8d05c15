// Pawn requirements compiled to masks and tested against pawn sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tutor/skelet.h"

namespace tutor {
namespace {

using Texts = std::vector<std::string>;

// Squares are numbered from a1 as bit 0, eight to a rank, so a file is the same bit in each of the
// eight bytes: bit 1 for b and bit 2 for c.
constexpr uint64_t kFileB = 0x0202020202020202ULL;
constexpr uint64_t kFileC = 0x0404040404040404ULL;

// The bit of a square written like "d4".
constexpr uint64_t sq(const char* s) { return uint64_t{1} << ((s[1] - '1') * 8 + (s[0] - 'a')); }

TEST(CompileZijde, TextsBecomeMasks) {
  struct Case {
    PionEisen eisen;
    ZijdeMasker masker;
  };
  // d4 is bit 3 * 8 + 3 = 27, or 0x8000000; e2 and e3 are bits 12 and 20, together 0x101000. Each
  // aanwezig text becomes one mask of alternatives. A file that stands alone joins the forbidden
  // squares in one combined mask, since none of them may hold a pawn. A group such as "b|c" keeps
  // a mask per file, in the order written, because only one of its files has to be empty.
  const Case cases[] = {
      {{{"d4"}, {}, {}}, {{0x8000000}, {}, 0}},
      {{{"e2|e3"}, {}, {}}, {{0x101000}, {}, 0}},
      {{{" d4 ", "d4 | e4"}, {}, {}}, {{sq("d4"), sq("d4") | sq("e4")}, {}, 0}},
      {{{}, {"c"}, {}}, {{}, {}, kFileC}},
      {{{}, {"b|c"}, {}}, {{}, {{kFileB, kFileC}}, 0}},
      {{{}, {" c | b "}, {"g7"}}, {{}, {{kFileC, kFileB}}, sq("g7")}},
      {{{}, {"b", "c"}, {"\tg7\n"}}, {{}, {}, kFileB | kFileC | sq("g7")}},
  };
  for (const Case& c : cases) {
    auto m = compile_zijde("s", c.eisen);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(*m, c.masker);
  }
}

TEST(CompileZijde, RejectsTheFirstBadTextTrimmed) {
  struct Case {
    PionEisen eisen;
    TutorError error;
  };
  // The error quotes the single piece that failed, not the whole text: "x1|e4" gives "x1". White
  // space goes only from the ends, so "e 2" keeps its inner space. A bar with nothing on one side
  // leaves an empty piece, which is refused like any other bad text.
  const Case cases[] = {
      {{{"D4"}, {}, {}}, TutorError::ongeldig_veld("s", "D4")},
      {{{"d9"}, {}, {}}, TutorError::ongeldig_veld("s", "d9")},
      {{{"i4"}, {}, {}}, TutorError::ongeldig_veld("s", "i4")},
      {{{"d"}, {}, {}}, TutorError::ongeldig_veld("s", "d")},
      {{{"d44"}, {}, {}}, TutorError::ongeldig_veld("s", "d44")},
      {{{" e 2 "}, {}, {}}, TutorError::ongeldig_veld("s", "e 2")},
      {{{""}, {}, {}}, TutorError::ongeldig_veld("s", "")},
      {{{"e2|"}, {}, {}}, TutorError::ongeldig_veld("s", "")},
      {{{"d4", "x1|e4"}, {"C"}, {}}, TutorError::ongeldig_veld("s", "x1")},  // aanwezig before afwezig_lijnen
      {{{}, {"C"}, {}}, TutorError::ongeldige_lijn("s", "C")},
      {{{}, {"cd"}, {}}, TutorError::ongeldige_lijn("s", "cd")},
      {{{}, {"c|"}, {}}, TutorError::ongeldige_lijn("s", "")},
      {{{}, {"|c"}, {}}, TutorError::ongeldige_lijn("s", "")},
      {{{}, {"c"}, {"e2|e3"}}, TutorError::ongeldig_veld("s", "e2|e3")},  // never split
      {{{}, {"k"}, {"z9"}}, TutorError::ongeldige_lijn("s", "k")},        // afwezig_lijnen before afwezig_velden
  };
  for (const Case& c : cases) {
    auto m = compile_zijde("s", c.eisen);
    ASSERT_FALSE(m.has_value()) << c.error.text();
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(SkeletMatcher, WhitesErrorHidesBlacks) {
  // Both sides are wrong here, and White's e9 is the one reported. The second compile has a
  // correct White side, and only then does Black's "Z" come out.
  auto m = SkeletMatcher::compile("carlsbad", {{{"d4", "e9"}, {}, {}}, {{}, {"Z"}, {}}});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "structuur 'carlsbad': ongeldig veld 'e9' (verwacht bv. \"d4\" of \"e2|e3\")");
  auto black = SkeletMatcher::compile("carlsbad", {{{"d4"}, {}, {}}, {{}, {"Z"}, {}}});
  ASSERT_FALSE(black.has_value());
  EXPECT_EQ(black.error().text(), "structuur 'carlsbad': ongeldige lijn 'Z' (verwacht a..h)");
}

TEST(SkeletMatcher, SideTestsEachRequirementOnItsOwnColour) {
  // White needs a pawn on d4 and one on e2 or e3, and none on the c-file; for Black, the b-file or
  // the c-file must be empty.
  auto m = SkeletMatcher::compile("s", {{{"d4", "e2|e3"}, {"c"}, {}}, {{}, {"b|c"}, {}}});
  ASSERT_TRUE(m.has_value());
  const uint64_t white = sq("d4") | sq("e3");
  struct Case {
    uint64_t wit, zwart;
    bool matches;
  };
  // Rows that fail mostly differ from a passing one in a single respect. With Black on b2 and c3
  // both files of the group are occupied, while b2 alone leaves the c-file empty and passes. The
  // last row puts fitting squares in the wrong colour's set.
  const Case cases[] = {
      {white, 0, true},
      {white | sq("c2"), 0, false},               // a pawn on the forbidden file
      {sq("d4"), 0, false},                       // neither e2 nor e3
      {sq("d4") | sq("e2") | sq("e3"), 0, true},  // pawns are never counted
      {white, sq("b2") | sq("c3"), false},        // both files of the group hold pawns
      {white, sq("b2"), true},
      {white, sq("a7") | sq("h7"), true},
      {white | sq("c7"), 0, false},
      {0, sq("d4") | sq("e3"), false},  // Black's pawns do not count for White
  };
  for (const Case& c : cases) EXPECT_EQ(m->matches(c.wit, c.zwart), c.matches) << std::hex << c.wit << " " << c.zwart;

  // Without requirements there is nothing to fail, so this matcher accepts boards without pawns as
  // well as full ones.
  auto leeg = SkeletMatcher::compile("leeg", {});
  ASSERT_TRUE(leeg.has_value());
  EXPECT_TRUE(leeg->matches(0, 0));
  EXPECT_TRUE(leeg->matches(0xFF00, 0xFF000000000000));
}

TEST(Spiegel, MirrorsRanksAndKeepsFiles) {
  EXPECT_EQ(spiegel(0xFF00), 0xFF000000000000u);
  EXPECT_EQ(spiegel(sq("a1")), sq("a8"));
  // Mirroring swaps the ranks and leaves the file alone: e4 is bit 28, and e5, one rank higher,
  // bit 36.
  EXPECT_EQ(spiegel(sq("e4")), sq("e5"));
  // Mirroring twice must give back the input; a value whose bytes all differ would show a lost or
  // misplaced rank.
  EXPECT_EQ(spiegel(spiegel(0x0123456789ABCDEF)), 0x0123456789ABCDEFu);

  // Reversed: Black's mirrored pawns against White's requirements.
  auto m = SkeletMatcher::compile("iqp", {{{"d4"}, {"c", "e"}, {}}, {{"e6|e7"}, {"d"}, {}}});
  ASSERT_TRUE(m.has_value());
  // The normal test fails because White has no pawn on d4. Reversed, Black's d5 becomes d4 and
  // White's e3 becomes e6, which satisfies both sides.
  const uint64_t wit = sq("e3"), zwart = sq("d5");
  EXPECT_FALSE(m->matches(wit, zwart));
  EXPECT_TRUE(matches_gespiegeld(*m, wit, zwart));
}

TEST(PionBitboards, TakesPawnsOutOfTheFen) {
  // The pair holds White's pawns first and Black's second, the same order in which matches takes
  // them.
  auto start = pion_bitboards("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->first, 0xFF00u);
  EXPECT_EQ(start->second, 0xFF000000000000u);

  auto kings = pion_bitboards("4k3/8/8/8/3P4/8/8/4K3 b - - 0 1");
  ASSERT_TRUE(kings.has_value());
  EXPECT_EQ(*kings, (std::pair<uint64_t, uint64_t>{sq("d4"), 0}));

  // The last text is well formed on the board but has no white king, and is refused as a whole. In
  // each case the message repeats the input unchanged, outer spaces included, and for empty text
  // the quotes stay empty.
  for (std::string text : {" geen fen ", "", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQ1BNR w - - 0 1"}) {
    auto bad = pion_bitboards(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().text(), "ongeldige FEN '" + text + "'");
  }
}

TEST(TutorError, Texts) {
  // The texts are compared in full, so any change of wording in the messages has to be made here
  // too.
  EXPECT_EQ(TutorError::fen("x y").text(), "ongeldige FEN 'x y'");
  EXPECT_EQ(TutorError::dubbele_id("carlsbad").text(), "dubbele structuur-id 'carlsbad'");
  EXPECT_EQ(TutorError::io("/a/b.toml", "No such file").text(), "/a/b.toml: No such file");
  EXPECT_EQ(TutorError::toml("/a/b.toml", "missing field `id`").text(), "/a/b.toml: missing field `id`");
}

}  // namespace
}  // namespace tutor
