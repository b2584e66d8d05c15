// Reading catalogue entries: the common record rules, each record's
// expectation texts, and the error texts exactly as the user sees them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tutor/structuur.h"
#include "tutor/toml_reader.h"

namespace tutor {
namespace {

// The three required keys; cases append what they test.
constexpr std::string_view kHead = "id = \"x\"\nnaam = \"X\"\npionnen = {}\n";

std::string with_head(std::string_view rest) { return std::string(kHead) + std::string(rest); }

// One row pairs a complete TOML text with the complete error text it must give. Rows that need a
// head without one of the required keys, or a fault inside the head itself, write their text out
// instead of calling with_head.
struct ErrorCase {
  // Printed when a check fails; it takes no part in the parsing.
  std::string name;
  std::string toml;
  // Compared in full, with the quoted source line and the marker under it. The marker spans the
  // faulty value: in `spiegel = "ja"` the value starts at column 11, and four carets cover the two
  // letters with both quotes.
  std::string message;
};

// The rows are independent and each is parsed from scratch. They cover three shapes of message: a
// bare sentence for a required key missing from the entry itself, a placed message with a marker
// for a faulty value, and a placed message that marks the header when a nested record lacks a
// required key.
TEST(ParseStructuur, RefusesWithTheExactMessage) {
  // Where a record came from a header, the marker covers that whole header, as with the 14 carets
  // under `[[overgangen]]`; where it came from an inline array, it covers the brackets, as with
  // the two carets under `[]`. In the Grünfeld row the 5 is the 41st character but the 42nd byte,
  // because ü takes two bytes in UTF-8, so the row fails if columns are counted in bytes.
  const ErrorCase cases[] = {
      // Required keys: checked after all values, reported in field order.
      {"missing pionnen", "id = \"x\"\nnaam = \"X\"\n", "missing field `pionnen`"},
      {"missing id and naam: id first", "pionnen = {}\n", "missing field `id`"},
      {"a type error wins over a missing key", "spiegel = \"ja\"\n",
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | spiegel = \"ja\"\n"
       "  |           ^^^^\n"
       "invalid type: string \"ja\", expected a boolean"},
      // Keys are read in ascending byte order, whatever their order in the text.
      {"first failing value by key order", "naam = 1\nid = 2\npionnen = {}\n",
       "TOML parse error at line 2, column 6\n"
       "  |\n"
       "2 | id = 2\n"
       "  |      ^\n"
       "invalid type: integer `2`, expected a string"},
      {"float and boolean are described", "id = 1.5\nnaam = true\npionnen = {}\n",
       "TOML parse error at line 1, column 6\n"
       "  |\n"
       "1 | id = 1.5\n"
       "  |      ^^^\n"
       "invalid type: floating point `1.5`, expected a string"},
      // Zijden and the skeleton.
      {"pionnen not a table", "id = \"x\"\nnaam = \"X\"\npionnen = 5\n",
       "TOML parse error at line 3, column 11\n"
       "  |\n"
       "3 | pionnen = 5\n"
       "  |           ^\n"
       "invalid type: integer `5`, expected struct Zijden"},
      {"a side not a table", "id = \"x\"\nnaam = \"X\"\npionnen = { wit = \"d4\" }\n",
       "TOML parse error at line 3, column 19\n"
       "  |\n"
       "3 | pionnen = { wit = \"d4\" }\n"
       "  |                   ^^^^\n"
       "invalid type: string \"d4\", expected struct PionEisen"},
      {"aanwezig a single text", "id = \"x\"\nnaam = \"X\"\n[pionnen.wit]\naanwezig = \"d4\"\n",
       "TOML parse error at line 4, column 12\n"
       "  |\n"
       "4 | aanwezig = \"d4\"\n"
       "  |            ^^^^\n"
       "invalid type: string \"d4\", expected a sequence"},
      // Plans.
      {"plan naam an integer", with_head("[[plannen.wit]]\nnaam = 5\n"),
       "TOML parse error at line 5, column 8\n"
       "  |\n"
       "5 | naam = 5\n"
       "  |        ^\n"
       "invalid type: integer `5`, expected a string"},
      {"hefbomen a single text", with_head("[[plannen.zwart]]\nhefbomen = \"b4\"\n"),
       "TOML parse error at line 5, column 12\n"
       "  |\n"
       "5 | hefbomen = \"b4\"\n"
       "  |            ^^^^\n"
       "invalid type: string \"b4\", expected a sequence"},
      {"an integer where a plan is expected", with_head("offers = { wit = [5] }\n"),
       "TOML parse error at line 4, column 19\n"
       "  |\n"
       "4 | offers = { wit = [5] }\n"
       "  |                   ^\n"
       "invalid type: integer `5`, expected struct Plan"},
      {"a reaction without its plan makes the side a table", with_head("[[plannen.wit.reacties]]\nnaam = \"a\"\n"),
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[plannen.wit.reacties]]\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected a sequence"},
      {"stukken side not a table", with_head("stukken = { zwart = 1 }\n"),
       "TOML parse error at line 4, column 21\n"
       "  |\n"
       "4 | stukken = { zwart = 1 }\n"
       "  |                     ^\n"
       "invalid type: integer `1`, expected struct StukkenKwaliteit"},
      {"a judgement not a table", with_head("[stukken.wit]\nsterk = [\"L\"]\n"),
       "TOML parse error at line 5, column 10\n"
       "  |\n"
       "5 | sterk = [\"L\"]\n"
       "  |          ^^^\n"
       "invalid type: string \"L\", expected struct StukOordeel"},
      // Endgame notes, transitions, openings, games.
      {"overwegingen a single text", with_head("[eindspel]\noverwegingen = \"x\"\n"),
       "TOML parse error at line 5, column 16\n"
       "  |\n"
       "5 | overwegingen = \"x\"\n"
       "  |                ^^^\n"
       "invalid type: string \"x\", expected a sequence"},
      {"eindspel not a table", with_head("eindspel = 1\n"),
       "TOML parse error at line 4, column 12\n"
       "  |\n"
       "4 | eindspel = 1\n"
       "  |            ^\n"
       "invalid type: integer `1`, expected struct Eindspel"},
      {"transition without naar", with_head("[[overgangen]]\nvia = \"...c5\"\nuitleg = \"u\"\n"),
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[overgangen]]\n"
       "  | ^^^^^^^^^^^^^^\n"
       "missing field `naar`"},
      {"Naar is not naar", with_head("[[overgangen]]\nNaar = \"isolani\"\n"),
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[overgangen]]\n"
       "  | ^^^^^^^^^^^^^^\n"
       "missing field `naar`"},
      {"overgangen as one table", with_head("[overgangen]\nnaar = \"isolani\"\n"),
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [overgangen]\n"
       "  | ^^^^^^^^^^^^\n"
       "invalid type: map, expected a sequence"},
      {"transition array too short", with_head("overgangen = [[]]\n"),
       "TOML parse error at line 4, column 15\n"
       "  |\n"
       "4 | overgangen = [[]]\n"
       "  |               ^^\n"
       "invalid length 0, expected struct Overgang with 3 elements"},
      {"opening without eco", with_head("[[openingen]]\nnaam = \"Slavisch\"\n"),
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[openingen]]\n"
       "  | ^^^^^^^^^^^^^\n"
       "missing field `eco`"},
      {"opening as an empty array", with_head("openingen = [[]]\n"),
       "TOML parse error at line 4, column 14\n"
       "  |\n"
       "4 | openingen = [[]]\n"
       "  |              ^^\n"
       "invalid length 0, expected struct Opening with 3 elements"},
      {"an integer where an opening is expected", with_head("openingen = [1]\n"),
       "TOML parse error at line 4, column 14\n"
       "  |\n"
       "4 | openingen = [1]\n"
       "  |              ^\n"
       "invalid type: integer `1`, expected struct Opening"},
      {"gespiegeld a text", with_head("openingen = [[\"D35\", \"\", \"ja\"]]\n"),
       "TOML parse error at line 4, column 26\n"
       "  |\n"
       "4 | openingen = [[\"D35\", \"\", \"ja\"]]\n"
       "  |                          ^^^^\n"
       "invalid type: string \"ja\", expected a boolean"},
      {"game without spelers", with_head("[[voorbeeldpartijen]]\njaar = 1970\n"),
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [[voorbeeldpartijen]]\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^\n"
       "missing field `spelers`"},
      {"game array too short", with_head("voorbeeldpartijen = [[]]\n"),
       "TOML parse error at line 4, column 22\n"
       "  |\n"
       "4 | voorbeeldpartijen = [[]]\n"
       "  |                      ^^\n"
       "invalid length 0, expected struct Partij with 3 elements"},
      {"year above the range", with_head("[[voorbeeldpartijen]]\nspelers = \"A – B\"\njaar = 65536\n"),
       "TOML parse error at line 6, column 8\n"
       "  |\n"
       "6 | jaar = 65536\n"
       "  |        ^^^^^\n"
       "invalid value: integer `65536`, expected u16"},
      {"year below the range", with_head("[[voorbeeldpartijen]]\nspelers = \"A – B\"\njaar = -1\n"),
       "TOML parse error at line 6, column 8\n"
       "  |\n"
       "6 | jaar = -1\n"
       "  |        ^^\n"
       "invalid value: integer `-1`, expected u16"},
      {"year as a quoted text", with_head("[[voorbeeldpartijen]]\nspelers = \"A – B\"\njaar = \"1970\"\n"),
       "TOML parse error at line 6, column 8\n"
       "  |\n"
       "6 | jaar = \"1970\"\n"
       "  |        ^^^^^^\n"
       "invalid type: string \"1970\", expected u16"},
      {"voorbeelden not a table", with_head("voorbeelden = 3\n"),
       "TOML parse error at line 4, column 15\n"
       "  |\n"
       "4 | voorbeelden = 3\n"
       "  |               ^\n"
       "invalid type: integer `3`, expected struct Voorbeelden"},
      // Columns count characters, and the marker keeps tabs in line.
      {"column after non-ASCII text and a tab", with_head("openingen = [{ naam = \"Grünfeld\",\teco = 5 }]\n"),
       "TOML parse error at line 4, column 41\n"
       "  |\n"
       "4 | openingen = [{ naam = \"Grünfeld\",\teco = 5 }]\n"
       "  |                                  \t      ^\n"
       "invalid type: integer `5`, expected a string"},
      // TOML syntax.
      {"a key given twice", "id = \"a\"\nid = \"b\"\n",
       "TOML parse error at line 2, column 6\n"
       "  |\n"
       "2 | id = \"b\"\n"
       "  |      ^\n"
       "duplicate key: cannot redefine existing string 'id'"},
  };
  for (const ErrorCase& c : cases) {
    auto s = parse_structuur(c.toml);
    // error() may only be read when there is no value, so a text that is wrongly accepted ends the
    // test here. A wrong message below does not, and the remaining rows still run.
    ASSERT_FALSE(s.has_value()) << c.name;
    // Equality, not a prefix or suffix match: a change in spacing, in the number of carets or in a
    // final newline shows up as a failure.
    EXPECT_EQ(s.error(), c.message) << c.name;
  }
}

// Covers faults found while the TOML itself is being read, before there are any values to judge.
// Only the opening words are compared, so the description that follows the place may change
// without touching this test.
TEST(ParseStructuur, SyntaxErrorsCarryTheirPlace) {
  // The three texts are a string broken off by the end of its line, a table header without its
  // closing bracket, and a string holding the byte 0xFF, which never occurs in valid UTF-8.
  for (std::string_view text : {"id = \"x\nnaam = \"X\"\n", "id = \"x\"\n[pionnen\n", "id = \"\xff\"\n"}) {
    auto s = parse_structuur(text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_TRUE(s.error().starts_with("TOML parse error at line ")) << s.error();
  }
}

// toml++ recurses once per table level: a header of a hundred thousand
// dotted parts overflows its stack. Such keys are refused before parsing.
TEST(ParseStructuur, RefusesKeysNestedBeyondTheBoundWithoutCrashing) {
  // After this loop the header has 100,001 parts. The first x stands at column 2 and each further
  // part adds two characters, so dot number n stands at column 2n + 1.
  std::string header = "[x";
  for (int i = 0; i < 100000; ++i) header += ".x";
  auto hostile = parse_structuur(with_head(header + "]\n"));
  ASSERT_FALSE(hostile.has_value());
  // Column 2003 is the 1001st dot, since 2 × 1001 + 1 = 2003. The message is cut to 80 characters
  // for the failure output because these errors quote the source line, here about 200,000
  // characters long.
  EXPECT_TRUE(hostile.error().starts_with("TOML parse error at line 4, column 2003\n")) << hostile.error().substr(0, 80);
  // The start and the end are checked separately, which leaves out the long quoted line between
  // them.
  EXPECT_TRUE(hostile.error().ends_with("\nkeys nested more than 1000 levels deep"));

  // Dots in strings, multi-line strings and comments are no key parts; a
  // thousand parts in one key still read.
  const std::string dots(5000, '.');
  // One part here and 999 from the loop make 1000, the largest number the test expects to read.
  // The key is not one of the entry's own, so its nested tables are skipped once the text has
  // parsed.
  std::string deep = "[kenmerken_extra";
  for (int i = 0; i < 999; ++i) deep += ".k";
  // The 5000 dots stand in a basic string, a literal string, a comment and a multi-line string,
  // each time far over the bound if they were counted. Inside the multi-line string the text \"""
  // is an escaped quote followed by two plain ones, so it does not close the string. A scan that
  // took it for the end would count the dots after it as key parts.
  auto fine = parse_structuur(with_head("kenmerken = [\"" + dots + "\", '" + dots + "']\n# " + dots + "\n" +
                                        "beschrijving = \"\"\"\n" + dots + "\n\\\"\"\"\n" + dots + "\n\"\"\"\n" +
                                        deep + "]\n"));
  // The error is cut short because a failure could quote one of the very long lines.
  ASSERT_TRUE(fine.has_value()) << fine.error().substr(0, 300);
  // Both strings of dots must arrive as values, which shows that the text was read and not merely
  // let through.
  EXPECT_EQ(fine->kenmerken.size(), 2u);
}

// Calls the reader of a single value directly, once with an array and once with an integer. The
// two must fail differently: an array has an acceptable form but too few elements, an integer has
// no acceptable form at all.
TEST(ParseStructuur, ArrayFormOfTheEntryNamesItsLength) {
  // A document is always a table; only a nested value takes the entry's
  // array form.
  toml::table doc = toml::parse("e = [\"x\", \"X\", \"\"]\n");
  // The context is built from the same text as the parsed document. Errors quote the source by
  // line and column, so the two literals must be changed together.
  detail::Ctx c("e = [\"x\", \"X\", \"\"]\n");
  Structuur s;
  auto r = detail::read_structuur_value(*doc.get("e"), s, c);
  ASSERT_FALSE(r.has_value());
  // The message gives the number of elements found, 3, and the number the entry takes, 19. The
  // same 19 is the number of top-level keys that structuur_test.cpp expects in the JSON form.
  EXPECT_TRUE(r.error().ends_with("\ninvalid length 3, expected struct Structuur with 19 elements")) << r.error();

  // Here the value handed over is the array's first element, the integer 1, and not the array
  // itself; passing the array would bring back the length error of the first half.
  toml::table whole = toml::parse("e = [1]\n");
  detail::Ctx c2("e = [1]\n");
  auto r2 = detail::read_structuur_value(*whole.get("e")->as_array()->get(0), s, c2);
  ASSERT_FALSE(r2.has_value());
  // Only the ending is compared, since the place and the quoted line come before it.
  EXPECT_TRUE(r2.error().ends_with("\ninvalid type: integer `1`, expected struct Structuur")) << r2.error();
}

}  // namespace
}  // namespace tutor
