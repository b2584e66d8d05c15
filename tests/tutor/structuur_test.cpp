// Catalogue entries that read: defaults, the array forms, keys that are
// skipped, and the JSON form that the page receives.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tutor/structuur.h"

namespace tutor {
namespace {

using json = nlohmann::json;

// Parses a text that the test expects to be accepted. On failure it records the error with the
// text and returns a default entry, so the caller's later checks run on a real object instead of
// reading an absent value. EXPECT is needed because gtest's ASSERT macros return without a value
// and so do not compile in a function that returns one.
Structuur read(const std::string& text) {
  auto s = parse_structuur(text);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error()) << "\n" << text;
  return s ? *s : Structuur{};
}

// The head ends in a newline and opens no table header, so the added text may start with another
// top-level key or with a header of its own.
std::string head(std::string_view rest = "") { return "id = \"x\"\nnaam = \"X\"\npionnen = {}\n" + std::string(rest); }

// Pins the defaults: an absent list becomes [], an absent text "", an absent flag false, and
// absent sides are written out in full. No key is dropped because its value is empty.
TEST(StructuurJson, MinimalEntryWritesEveryKeyWithItsDefault) {
  const Structuur s = read(head());
  const json expected = json::parse(R"({
    "beschrijving": "", "eindspel": {"overwegingen": []}, "familie": "", "id": "x", "kenmerken": [],
    "naam": "X", "offers": {"wit": [], "zwart": []}, "openingen": [], "overgangen": [],
    "pionnen": {"wit": {"aanwezig": [], "afwezig_lijnen": [], "afwezig_velden": []},
                "zwart": {"aanwezig": [], "afwezig_lijnen": [], "afwezig_velden": []}},
    "plannen": {"wit": [], "zwart": []}, "spiegel": false, "spiegel_naam": "", "spiegel_reversed": false,
    "status": "", "stukken": {"wit": {"sterk": [], "zwak": []}, "zwart": {"sterk": [], "zwak": []}},
    "verdediging": {"wit": [], "zwart": []}, "voorbeelden": {"fens": [], "gespiegelde_fens": [], "tegen_fens": []},
    "voorbeeldpartijen": []})");
  const json written = structuur_json(s);
  // 19 is the number of top-level fields. A field added to the JSON form has to be added here and
  // in the expected object above.
  EXPECT_EQ(written.size(), 19u);
  // This comparison does not depend on the order of keys, which is why the written text is checked
  // separately below.
  EXPECT_EQ(written, expected);
  // Keys come out in ascending order at every level.
  EXPECT_TRUE(written.dump().starts_with(R"({"beschrijving":"","eindspel":{"overwegingen":[]},"familie":"","id":"x",)"))
      << written.dump();
}

// The input mixes filled, empty and unknown parts: a plan with no keys, a `Naam` beside `naam`,
// the unknown keys `kleur` and `onbekend`, and an [eindspel] header with nothing under it.
// Comparing dumped text rather than objects makes the key order part of the check.
TEST(StructuurJson, RecordsCarryEveryFieldInAscendingKeyOrder) {
  const Structuur s = read(head(R"(
[[plannen.wit]]
[[plannen.zwart]]
naam = "Minderheidsaanval"
Naam = "skipped"
hefbomen = ["b4", "b5"]
[[plannen.zwart.reacties]]
naam = "...a5"
[[plannen.zwart.reacties.reacties]]
naam = "b4 toch"

[stukken.wit]
sterk = [{ stuk = "P", velden = ["e5"], uitleg = "voorpost", kleur = "wit" }]

[eindspel]

[[openingen]]
eco = "D35"
onbekend = { a = 1 }

[[overgangen]]
naar = "isolani"

[[voorbeeldpartijen]]
spelers = "Botvinnik – Keres"

[[voorbeeldpartijen]]
spelers = "A – B"
jaar = 65535

[[voorbeeldpartijen]]
spelers = "C – D"
jaar = 0
)"));
  const json j = structuur_json(s);
  // An empty [[plannen.wit]] still counts as one plan and gets all six fields with their defaults.
  EXPECT_EQ(j["plannen"]["wit"].dump(),
            R"([{"hefbomen":[],"naam":"","reacties":[],"stukroutes":[],"uitleg":"","velden":[]}])");
  EXPECT_EQ(j["plannen"]["zwart"][0]["naam"], "Minderheidsaanval");
  // Keys are case-sensitive: `Naam` is skipped as unknown and does not overwrite the `naam`
  // checked above.
  EXPECT_FALSE(j["plannen"]["zwart"][0].contains("Naam"));
  // Each [[...reacties]] header attaches to the latest element of its parent, so the second level
  // hangs under "...a5".
  EXPECT_EQ(j["plannen"]["zwart"][0]["reacties"][0]["reacties"][0]["naam"], "b4 toch");
  EXPECT_EQ(j["stukken"].dump(),
            R"({"wit":{"sterk":[{"stuk":"P","uitleg":"voorpost","velden":["e5"]}],"zwak":[]},"zwart":{"sterk":[],"zwak":[]}})");
  EXPECT_EQ(j["eindspel"].dump(), R"({"overwegingen":[]})");
  EXPECT_EQ(j["openingen"].dump(), R"([{"eco":"D35","gespiegeld":false,"naam":""}])");
  EXPECT_EQ(j["overgangen"].dump(), R"([{"naar":"isolani","uitleg":"","via":""}])");
  // An absent year is written as null and stays distinct from the year 0. 65535 is the largest
  // accepted year; structuur_read_test.cpp has 65536 refused.
  EXPECT_EQ(j["voorbeeldpartijen"].dump(),
            R"([{"jaar":null,"opmerking":"","spelers":"Botvinnik – Keres"},)"
            R"({"jaar":65535,"opmerking":"","spelers":"A – B"},{"jaar":0,"opmerking":"","spelers":"C – D"}])");
}

// In array form the position decides the field. Fields past the end of the array take their
// defaults, and surplus values are dropped.
TEST(ParseStructuur, ArrayFormsTakeValuesInFieldOrder) {
  const Structuur s = read(R"(
id = "x"
naam = "X"
pionnen = [{ aanwezig = ["d4"] }, [["d5"], ["e"]]]
plannen = { wit = [["Opmars", "uitleg"]] }
eindspel = []
openingen = [["D35"], ["B13", "Caro", true, "ignored"]]
voorbeelden = [["8/8/8/8/8/8/8/K6k w - - 0 1"]]
)");
  EXPECT_EQ(s.pionnen.wit.aanwezig, std::vector<std::string>{"d4"});
  // The second element of the `pionnen` array is the side zwart. It supplies two of its three
  // lists, so the third stays empty.
  EXPECT_EQ(s.pionnen.zwart, (PionEisen{{"d5"}, {"e"}, {}}));
  ASSERT_EQ(s.plannen.wit.size(), 1u);
  EXPECT_EQ(s.plannen.wit[0], (Plan{"Opmars", "uitleg", {}, {}, {}, {}}));
  // An empty array is accepted here because eindspel has no required field; for an opening, which
  // needs its eco, the same form is refused.
  EXPECT_TRUE(s.eindspel.overwegingen.empty());
  // ["D35"] fills only eco. In the second opening the fourth value, "ignored", has no field to go
  // to.
  EXPECT_EQ(s.openingen, (std::vector<Opening>{{"D35", "", false}, {"B13", "Caro", true}}));
  EXPECT_EQ(s.voorbeelden, (Voorbeelden{{"8/8/8/8/8/8/8/K6k w - - 0 1"}, {}, {}}));
}

// Unknown keys occur here at the top level, in a side and in voorbeelden. After the separate
// checks, the result is compared with the same entry written without those keys.
TEST(ParseStructuur, UnknownKeysAndMissingSidesTakeDefaults) {
  const Structuur s = read(R"(
id = "x"
naam = "X"
status = "in bewerking"
extra = [1, "twee", { drie = 3 }]
[pionnen.wit]
aanwezig = ["d4"]
lijnen = 5
[stukken.wit]
sterk = [{ stuk = "L" }]
[voorbeelden]
fens = ["f"]
opmerking = 1
)");
  EXPECT_EQ(s.status, "in bewerking");
  EXPECT_EQ(s.pionnen.zwart, PionEisen{});
  EXPECT_TRUE(s.stukken.wit.zwak.empty());
  EXPECT_EQ(s.stukken.zwart, StukkenKwaliteit{});
  EXPECT_EQ(s.voorbeelden.fens, std::vector<std::string>{"f"});
  // Must stay equal to the first text apart from `extra`, `lijnen` and `opmerking`; a known key
  // added to only one of the two breaks the final comparison.
  Structuur without = read("id = \"x\"\nnaam = \"X\"\nstatus = \"in bewerking\"\n[pionnen.wit]\naanwezig = [\"d4\"]\n"
                           "[stukken.wit]\nsterk = [{ stuk = \"L\" }]\n[voorbeelden]\nfens = [\"f\"]\n");
  EXPECT_EQ(s, without);
}

// A chain of `depth` nested reactions under one plan, in header form.
std::string nested_reactions(int depth) {
  std::string text = head("[[plannen.wit]]\nnaam = \"0\"\n");
  // Grows by one part per level. For depth 2 the headers are [[plannen.wit]],
  // [[plannen.wit.reacties]] and [[plannen.wit.reacties.reacties]], with the names 0, 1 and 2.
  // They must run from shallow to deep, since each one attaches to the last element above it.
  std::string header = "plannen.wit";
  for (int i = 1; i <= depth; ++i) {
    header += ".reacties";
    text += "[[" + header + "]]\nnaam = \"" + std::to_string(i) + "\"\n";
  }
  return text;
}

// Tests both sides of the bound, 32 accepted and 33 refused, in header form, and then 33 again in
// inline form.
TEST(ParseStructuur, ReactionsNestThirtyTwoLevelsAndNoDeeper) {
  auto deep = parse_structuur(nested_reactions(32));
  ASSERT_TRUE(deep.has_value()) << deep.error();
  json plan = structuur_json(*deep)["plannen"]["wit"][0];
  for (int i = 1; i <= 32; ++i) {
    ASSERT_EQ(plan["reacties"].size(), 1u) << i;
    // Steps into the only child. Assigning a json from a part of itself works because nlohmann's
    // assignment takes its argument by value, so the child is copied before the old plan is
    // released.
    plan = plan["reacties"][0];
    EXPECT_EQ(plan["naam"], std::to_string(i));
  }
  // The innermost reaction still carries the key, with an empty list.
  EXPECT_EQ(plan["reacties"], json::array());

  auto too_deep = parse_structuur(nested_reactions(33));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().starts_with("TOML parse error at line ")) << too_deep.error();
  EXPECT_TRUE(too_deep.error().ends_with("\nreacties nested more than 32 levels deep")) << too_deep.error();

  // The inline form is held to the same bound.
  std::string inline_plan = "{ naam = \"33\" }";
  // Builds from the inside out: the text starts as plan 33 and is wrapped in 32, 31 and so on down
  // to 0. The outermost plan 0 then has 33 levels of reactions below it, one more than is allowed.
  for (int i = 32; i >= 0; --i) inline_plan = "{ naam = \"" + std::to_string(i) + "\", reacties = [" + inline_plan + "] }";
  auto inline_too_deep = parse_structuur(head("plannen = { zwart = [" + inline_plan + "] }\n"));
  ASSERT_FALSE(inline_too_deep.has_value());
  EXPECT_TRUE(inline_too_deep.error().ends_with("\nreacties nested more than 32 levels deep")) << inline_too_deep.error();
}

TEST(ParseStructuur, HundredsOfNestedReactionsFailWithoutCrashing) {
  // The longest header has 402 parts, well below the bound of 1000 for keys, so the refusal has to
  // come from the bound on reactions.
  auto hostile = parse_structuur(nested_reactions(400));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_TRUE(hostile.error().ends_with("\nreacties nested more than 32 levels deep"));
}

}  // namespace
}  // namespace tutor
