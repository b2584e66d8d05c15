// The tutor's analyses through dispatch: the structure coverage over a small
// hand-written database imported the ordinary way, and the built-in tabiyas
// that lead into a structure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/tutor_ops.h"
#include "store/test_support.h"
#include "tutor/tutor.h"
#include "tutor_fixture.h"

namespace server {
namespace {

using testing::entry_toml;
using testing::json;
using testing::TutorFixture;

// Six games, in this id order. The skeleton under test is "a white pawn on
// a3" (with the colours reversed: a black pawn on a6).
// 1: ECO in lower case; a Nimzo-Indian tabiya at ply 6, a3 at ply 9.
// 2: ECO of four characters; a3 at ply 3, no tabiya.
// 3: no ECO; a3 at ply 1.
// 4: one ply only; a3 at ply 1.
// 5: only ...a6: a hit with the colours reversed, at ply 2.
// 6: the same tabiya at ply 6, never a3.
constexpr const char* kGames = R"([Event "1"]
[ECO "e21"]
[Opening "  Nimzo-Indisch  "]
[Result "*"]

1. d4 Nf6 2. c4 e6 3. Nc3 Bb4 4. e3 O-O 5. a3 Bxc3+ 6. bxc3 *

[Event "2"]
[ECO "a00x"]
[Result "*"]

1. e4 e5 2. a3 Nc6 *

[Event "3"]
[Result "*"]

1. a3 e5 2. e4 *

[Event "4"]
[ECO "A00"]
[Result "*"]

1. a3 *

[Event "5"]
[ECO "B00"]
[Result "*"]

1. e4 a6 2. d4 *

[Event "6"]
[ECO "E32"]
[Result "*"]

1. d4 Nf6 2. c4 e6 3. Nc3 Bb4 4. Qc2 O-O 5. Bd2 *
)";

const char* const kNimzoAfterA3 = "rnbq1rk1/pppp1ppp/4pn2/8/1bPP4/P1N1P3/1P3PPP/R1BQKBNR b KQ - 0 5";

std::string a3_entry(bool spiegel) {
  std::string text = "id = \"a3\"\nnaam = \"a3\"\nspiegel = " + std::string(spiegel ? "true" : "false") +
                     "\n[pionnen.wit]\naanwezig = [\"a3\"]\n[pionnen.zwart]\n";
  return text;
}

// A row as "eco matched/totaal/met_tabiya zet".
std::vector<std::string> summary(const json& rows) {
  std::vector<std::string> out;
  for (const json& r : rows)
    out.push_back(r["eco"].get<std::string>() + " " + std::to_string(r["matched"].get<int>()) + "/" +
                  std::to_string(r["totaal"].get<int>()) + "/" + std::to_string(r["met_tabiya"].get<int>()) + " " +
                  std::to_string(r["voorbeeld_zet"].get<int>()));
  return out;
}

// A body as the page's transport hands it over: read from JSON text, so
// non-negative numbers are unsigned as the field readers expect.
json page(const json& body) { return json::parse(body.dump()); }

struct CoverageFixture : TutorFixture {
  CoverageFixture() { store::testing::import_text(*state->db(), kGames); }
};

TEST(TutorCoverage, WindowFilterAndLimitOverTheStoredGames) {
  CoverageFixture s;
  struct Case {
    const char* what;
    json body;  // without toml
    bool spiegel;
    uint64_t scanned;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"defaults: ECO group A", json::object(), false, 2, {"A00 2/2/0 2"}},
      {"every game", {{"eco", ""}}, false, 6, {"A00 2/2/0 2", "??? 1/1/0 1", "E21 1/1/1 5"}},
      {"colours reversed", {{"eco", ""}}, true, 6, {"A00 2/2/0 2", "??? 1/1/0 1", "B00 1/1/0 1", "E21 1/1/1 5"}},
      {"trimmed, upper-cased prefix", {{"eco", " e2 "}}, false, 1, {"E21 1/1/1 5"}},
      {"prefix of one code", {{"eco", "E21"}}, false, 1, {"E21 1/1/1 5"}},
      {"four-character prefix", {{"eco", "E210"}}, false, 0, {}},
      {"games without ECO", {{"eco", "??"}}, false, 1, {"??? 1/1/0 1"}},
      {"a game shorter than van is not counted", {{"eco", ""}, {"van_ply", 2}}, false, 5,
       {"??? 1/1/0 1", "A00 1/1/0 2", "E21 1/1/1 5"}},
      {"van above tot", {{"eco", ""}, {"van_ply", 5}, {"tot_ply", 4}}, false, 0, {}},
      {"a tabiya at an unsampled ply does not count", {{"eco", "E"}, {"stap", 2}}, false, 2, {"E21 1/1/0 5"}},
      {"limit in id order", {{"eco", ""}, {"limit", 2}}, false, 2, {"A00 1/1/0 2", "E21 1/1/1 5"}},
      {"window ends before the hit", {{"eco", "E"}, {"tot_ply", 8}}, false, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json body = c.body;
    body["toml"] = a3_entry(c.spiegel);
    const json answer = s.ok("POST", "/api/tutor/structure_coverage", page(body));
    EXPECT_EQ(answer["scanned"], c.scanned);
    std::vector<std::string> rows = summary(answer["per_eco"]);
    // "??" reads as "???" in the summary's fixed width; bring it back.
    for (std::string& r : rows)
      if (r.starts_with("?? ")) r.insert(0, "?");
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(TutorCoverage, AnswerEchoesItsParametersAndDescribesEachCode) {
  CoverageFixture s;
  const json defaults = s.ok("POST", "/api/tutor/structure_coverage", json{{"toml", a3_entry(false)}});
  EXPECT_EQ(defaults["eco"], "A");
  EXPECT_EQ(defaults["van"], 1);
  EXPECT_EQ(defaults["tot"], 40);
  EXPECT_EQ(defaults["stap"], 1);
  EXPECT_EQ(defaults["limit"], 20000);
  for (const json& odd : {json(-5), json("100"), json(1.5), json(0)}) {
    const json a = s.ok("POST", "/api/tutor/structure_coverage",
                        page(json{{"toml", a3_entry(false)}, {"limit", odd}, {"stap", 0}, {"eco", 7}}));
    EXPECT_EQ(a["limit"], 20000) << odd;
    EXPECT_EQ(a["stap"], 1) << odd;
    EXPECT_EQ(a["eco"], "A") << odd;
  }
  const json echo = s.ok("POST", "/api/tutor/structure_coverage",
                         page(json{{"toml", a3_entry(false)}, {"van_ply", 9}, {"tot_ply", 3}, {"eco", " b "}}));
  EXPECT_EQ(echo["van"], 9);
  EXPECT_EQ(echo["tot"], 3);
  EXPECT_EQ(echo["eco"], "B");

  const json all = s.ok("POST", "/api/tutor/structure_coverage", json{{"toml", a3_entry(false)}, {"eco", ""}});
  const json& e21 = all["per_eco"][2];
  ASSERT_EQ(e21["eco"], "E21");
  EXPECT_EQ(e21["has_tabiya"], true);
  EXPECT_EQ(e21["tabiya_naam"], "Nimzo-Indisch — de splitsing na 3...Lb4");
  EXPECT_EQ(e21["voorbeeld_fen"], kNimzoAfterA3);
  EXPECT_EQ(e21["voorbeeld_naam"], "Nimzo-Indisch");
  EXPECT_FALSE(e21["eco_naam"].get<std::string>().empty());
  EXPECT_EQ(e21.size(), 10u);
  const json& unknown = all["per_eco"][1];
  ASSERT_EQ(unknown["eco"], "??");
  EXPECT_EQ(unknown["has_tabiya"], false);
  EXPECT_EQ(unknown["tabiya_naam"], "");
  EXPECT_EQ(unknown["eco_naam"], "");

  // An empty skeleton fits every counted game at its first sampled ply.
  const json empty = s.ok("POST", "/api/tutor/structure_coverage",
                          json{{"toml", "id = \"leeg\"\nnaam = \"Leeg\"\n[pionnen.wit]\n[pionnen.zwart]\n"}, {"eco", ""}});
  int matched = 0;
  for (const json& r : empty["per_eco"]) {
    matched += r["matched"].get<int>();
    EXPECT_EQ(r["voorbeeld_zet"], 1);
  }
  EXPECT_EQ(matched, 6);

  // A user tabiya at a position counts as a tabiya there.
  s.ok("POST", "/api/tutor/tabiya_save", json{{"toml", "id = \"eigen\"\nnaam = \"Eigen a3\"\nzetten = \"1.a3\"\n"}});
  const json own = s.ok("POST", "/api/tutor/structure_coverage", json{{"toml", a3_entry(false)}, {"eco", "??"}});
  EXPECT_EQ(own["per_eco"][0]["tabiya_naam"], "Eigen a3");

  EXPECT_EQ(s.failure("POST", "/api/tutor/structure_coverage", json{{"toml", entry_toml("x", "X", "q9")}}),
            "structuur 'x': ongeldig veld 'q9' (verwacht bv. \"d4\" of \"e2|e3\")");
  const std::string unreadable = "id = = 1";
  EXPECT_EQ(s.failure("POST", "/api/tutor/structure_coverage", json{{"toml", unreadable}}),
            tutor::parse_structuur(unreadable).error());
}

TEST(TutorTabiyasForStructure, FirstMatchingPlyOfEachBuiltInTabiya) {
  TutorFixture s;
  auto call = [&](const std::string& toml, std::optional<json> max_ply) {
    json body{{"toml", toml}};
    if (max_ply) body["max_ply"] = *max_ply;
    return s.ok("POST", "/api/tutor/tabiyas_for_structure", page(body));
  };
  const std::string e4 = "id = \"e4\"\nnaam = \"e4\"\n[pionnen.wit]\naanwezig = [\"e4\"]\n[pionnen.zwart]\n";
  const std::pair<std::optional<json>, int> limits[] = {
      {std::nullopt, 30}, {json(0), 1}, {json(200), 80}, {json(-5), 30}, {json("10"), 30}, {json(7), 7}};
  for (const auto& [given, used] : limits) EXPECT_EQ(call(e4, given)["max_ply"], used) << (given ? given->dump() : "-");

  // Every tabiya that opens 1.e4 fits at ply 1; the stable sort keeps the
  // catalogue order among equal plies.
  const json hits = call(e4, json(1))["tabiyas"];
  std::size_t e4_openings = 0;
  for (const json& file : tutor::tabiyas_json())
    for (const json& t : file["tabiyas"]) e4_openings += t["zetten"].get<std::string>().starts_with("1.e4 ");
  ASSERT_EQ(hits.size(), e4_openings);
  EXPECT_EQ(hits[0]["id"], "caro-hoofdsplitsing");
  EXPECT_EQ(hits[0].size(), 9u);
  EXPECT_EQ(hits[0]["ply"], 1);
  EXPECT_EQ(hits[0]["opening"], "Caro-Kann");
  EXPECT_EQ(hits[0]["fen"], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  EXPECT_EQ(hits[0]["gespiegeld"], false);

  // Sorted by ply over the whole catalogue.
  const json deep = call(e4, std::nullopt)["tabiyas"];
  EXPECT_GT(deep.size(), hits.size());
  for (std::size_t i = 1; i < deep.size(); ++i) EXPECT_LE(deep[i - 1]["ply"], deep[i]["ply"]);

  // Colours reversed: after 1.d4 e5 Black's e5 mirrors onto e4.
  auto englund = [&](bool spiegel) -> std::optional<json> {
    std::string text = e4 + "";
    text.insert(text.find("[pionnen"), std::string("spiegel = ") + (spiegel ? "true" : "false") + "\n");
    const json all = call(text, json(4));
    for (const json& h : all["tabiyas"])
      if (h["id"] == "englund-gambiet") return h;
    return std::nullopt;
  };
  const auto mirrored = englund(true);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ((*mirrored)["ply"], 2);
  EXPECT_EQ((*mirrored)["gespiegeld"], true);
  EXPECT_FALSE(englund(false));

  // Linked tabiyas, compared exactly.
  auto linked = [&](const std::string& id) {
    std::set<std::string> out;
    std::string text = e4;
    text.replace(text.find("\"e4\""), 4, "\"" + id + "\"");
    const json all = call(text, json(80));
    for (const json& h : all["tabiyas"])
      if (h["al_gekoppeld"] == true) out.insert(h["id"].get<std::string>());
    return out;
  };
  EXPECT_TRUE(linked("caro-klassiek-formatie").contains("caro-klassiek-tabiya"));
  EXPECT_TRUE(linked("Caro-klassiek-formatie").empty());

  EXPECT_EQ(call("id = \"x\"\nnaam = \"X\"\n[pionnen.wit]\naanwezig = [\"h5\"]\n[pionnen.zwart]\naanwezig = [\"a4\"]\n",
                 std::nullopt),
            (json{{"max_ply", 30}, {"tabiyas", json::array()}}));
  EXPECT_EQ(s.failure("POST", "/api/tutor/tabiyas_for_structure", json{{"toml", entry_toml("x", "X", "d4", "k9")}}),
            "structuur 'x': ongeldig veld 'k9' (verwacht bv. \"d4\" of \"e2|e3\")");
}

}  // namespace
}  // namespace server
