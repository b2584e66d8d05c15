// The ECO and opening-name cross-table through its route: codes trimmed and
// upper-cased, blank codes neither counted nor limiting, the prefix, the
// limit and its defaults, names ordered by count then name, and games the
// catalogue does not know.
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "store/db.h"

namespace server {
namespace {

using testing::json;
using testing::StateFixture;

std::string game(const std::string& eco_tag, const std::string& moves) {
  return "[White \"W\"]\n[Black \"B\"]\n" + eco_tag + "\n" + moves + " *\n\n";
}

// In id order: the tag, then the moves.
const std::string kGames = game("[ECO \"b20\"]", "1. e4 c5") +          // 0: Sicilian Defense
                           game("[ECO \"   \"]", "1. e4 c5") +          // 1: blank
                           game("[ECO \" B20\"]", "1. e4 c5 2. c3") +   // 2: Alapin
                           game("[ECO \"B20\"]", "1. e4 c5 2. c3") +    // 3: Alapin
                           game("[ECO \"B20\"]", "1. e4 c5 2. c3") +    // 4: Alapin
                           game("[ECO \"B20\"]", "") +                  // 5: no catalogue position
                           game("[ECO \"C20\"]", "1. e4 e5") +          // 6: King's Pawn Game
                           game("[ECO \"B22\"]", "1. e4 c5") +          // 7: Sicilian Defense
                           game("[Event \"no code\"]", "1. e4 c5");     // 8: no tag

const json kB20 = json::parse(R"j({"code":"B20","totaal":5,"namen":[
    {"naam":"Sicilian Defense: Alapin Variation","count":3},
    {"naam":"(lichess: niet herkend)","count":1},
    {"naam":"Sicilian Defense","count":1}]})j");
const json kB22 = json::parse(R"({"code":"B22","totaal":1,"namen":[{"naam":"Sicilian Defense","count":1}]})");
const json kC20 = json::parse(R"({"code":"C20","totaal":1,"namen":[{"naam":"King's Pawn Game","count":1}]})");

TEST(EcoCrosstab, AnEmptyDatabase) {
  StateFixture s;
  EXPECT_EQ(s.ok("POST", "/api/tutor/eco_crosstab"),
            json::parse(R"({"eco":"","limit":50000,"rows":[],"scanned":0})"));
}

TEST(EcoCrosstab, CodesPrefixesAndLimits) {
  StateFixture s;
  pgn::MemorySource source(kGames);
  ASSERT_TRUE(s.state->db()->import_batched(source, 50000, nullptr).has_value());

  struct Case {
    const char* body;  // as the page sends it
    json answer;
  };
  const Case cases[] = {
      {"{}", {{"eco", ""}, {"limit", 50000}, {"rows", {kB20, kB22, kC20}}, {"scanned", 7}}},
      {R"({"eco":" b2 "})", {{"eco", "B2"}, {"limit", 50000}, {"rows", {kB20, kB22}}, {"scanned", 6}}},
      {R"({"eco":"C","limit":1})", {{"eco", "C"}, {"limit", 1}, {"rows", {kC20}}, {"scanned", 1}}},
      {R"({"limit":1})",
       {{"eco", ""},
        {"limit", 1},
        {"rows", json::parse(R"([{"code":"B20","totaal":1,"namen":[{"naam":"Sicilian Defense","count":1}]}])")},
        {"scanned", 1}}},
      // The blank code of game 1 neither counts nor uses up the limit.
      {R"({"limit":2})",
       {{"eco", ""},
        {"limit", 2},
        {"rows", json::parse(R"([{"code":"B20","totaal":2,"namen":[
             {"naam":"Sicilian Defense","count":1},{"naam":"Sicilian Defense: Alapin Variation","count":1}]}])")},
        {"scanned", 2}}},
      {R"({"limit":0})", {{"eco", ""}, {"limit", 50000}, {"rows", {kB20, kB22, kC20}}, {"scanned", 7}}},
      {R"({"limit":-5,"eco":7})", {{"eco", ""}, {"limit", 50000}, {"rows", {kB20, kB22, kC20}}, {"scanned", 7}}},
      {R"({"limit":2.5})", {{"eco", ""}, {"limit", 50000}, {"rows", {kB20, kB22, kC20}}, {"scanned", 7}}},
      {R"({"eco":"A"})", {{"eco", "A"}, {"limit", 50000}, {"rows", json::array()}, {"scanned", 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.ok("POST", "/api/tutor/eco_crosstab", json::parse(c.body)), c.answer) << c.body;
  }
}

}  // namespace
}  // namespace server
