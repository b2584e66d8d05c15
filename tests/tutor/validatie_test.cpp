// The check of an entry before it is saved: the order of its steps, the
// verdict of every self-test, and its Dutch texts byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tutor/validatie.h"

namespace tutor {
namespace {

using Texts = std::vector<std::string>;

// Fits iqp() in neither orientation: the d-pawns stand on d2 and d7, and both sides still have
// their c- and e-pawns.
constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// White d4 (no c-, e-pawns) against Black e6 without a d-pawn.
constexpr const char* kIqpWhite = "r1bqkb1r/pp3ppp/2n1pn2/8/3P4/2N2N2/PP3PPP/R1BQKB1R w KQkq - 0 7";
// The same with the colours reversed: Black's isolated d5 pawn.
constexpr const char* kIqpBlack = "r1bqk2r/pp3ppp/2n2n2/3p4/8/2N1PN2/PP3PPP/R1BQKB1R w KQkq - 0 8";

const std::string kNoFens = "geen voorbeeld-FEN's — voeg er minstens één toe (dient als test)";
const std::string kNoTegen = "geen tegen-voorbeelden — voeg een verwante stelling toe die juist níét mag matchen";
const std::string kEmpty = "leeg pionskelet: deze structuur matcht élke stelling";
const std::string kMirrorFens = "gespiegelde voorbeeld-FEN's opgegeven maar spiegel = false";
const std::string kMirrorName = "gespiegelde naam/reversed opgegeven maar spiegel = false (wordt nooit getoond)";

Structuur iqp(bool spiegel) {
  Structuur s;
  s.id = "isolani";
  s.naam = "Isolani";
  s.spiegel = spiegel;
  // White needs a pawn on d4 and none on the c- and e-files; Black needs one on e6 or e7 and none
  // on the d-file. With spiegel set the colours may also swap, which is how kIqpBlack fits: black
  // pawn on d5, white pawn on e3.
  s.pionnen = {{{"d4"}, {"c", "e"}, {}}, {{"e6|e7"}, {"d"}, {}}};
  return s;
}

TEST(Valideer, ErrorsOfIdNameAndTransitionsInOrder) {
  struct Case {
    std::string id, naam;
    Texts naar;
    Texts fouten;
  };
  // An empty id gives just the missing-id error, not the one about characters as well. In the last
  // row "nog-niet-bestaand" draws no error: a target is judged by its form, not by whether such a
  // structure exists.
  const Case cases[] = {
      {"Carlsbad", "C", {}, {"id 'Carlsbad' bevat ongeldige tekens (gebruik a-z, 0-9, '-', '_')"}},
      {"Ca rls.bad", "C", {}, {"id 'Ca rls.bad' bevat ongeldige tekens (gebruik a-z, 0-9, '-', '_')"}},
      {"café", "C", {}, {"id 'café' bevat ongeldige tekens (gebruik a-z, 0-9, '-', '_')"}},
      {"", "C", {}, {"id ontbreekt"}},
      {"", "", {}, {"id ontbreekt", "naam ontbreekt"}},
      {"a-b_9", "   ", {}, {}},  // a name of spaces passes
      {"x",
       "",
       {"", "Isolani", "nog-niet-bestaand", "a b"},
       {"naam ontbreekt", "overgang 'naar = \"\"' is geen geldige structuur-id",
        "overgang 'naar = \"Isolani\"' is geen geldige structuur-id",
        "overgang 'naar = \"a b\"' is geen geldige structuur-id"}},
  };
  for (const Case& c : cases) {
    // The skeleton is valid in each case, so it adds nothing to the expected errors.
    Structuur s = iqp(false);
    s.id = c.id;
    s.naam = c.naam;
    for (const std::string& n : c.naar) s.overgangen.push_back({n, "", ""});
    const Validatie v = valideer(s);
    EXPECT_EQ(v.fouten, c.fouten) << c.id;
    EXPECT_EQ(v.opslaanbaar(), c.fouten.empty());
  }
}

// Id errors are collected and the check goes on, but a skeleton that cannot be parsed ends it:
// both errors are reported and no self-test runs.
TEST(Valideer, SkeletonErrorEndsTheCheck) {
  Structuur s = iqp(true);
  s.id = "Iqp";
  s.pionnen.wit.aanwezig = {"D4"};
  // These lists would normally give three verdicts, so an empty voorbeelden below shows that the
  // self-tests were skipped.
  s.voorbeelden = {{kIqpWhite}, {kIqpBlack}, {kStart}};
  const Validatie v = valideer(s);
  EXPECT_EQ(v.fouten, (Texts{"id 'Iqp' bevat ongeldige tekens (gebruik a-z, 0-9, '-', '_')",
                             "structuur 'Iqp': ongeldig veld 'D4' (verwacht bv. \"d4\" of \"e2|e3\")"}));
  EXPECT_TRUE(v.waarschuwingen.empty());
  EXPECT_TRUE(v.voorbeelden.empty());
}

TEST(Valideer, WarningsInOrder) {
  Structuur leeg;
  leeg.id = "leeg";
  leeg.naam = "Leeg";
  leeg.spiegel_reversed = true;
  // Only the mirrored list is filled, and the warning about missing example FENs is still
  // expected: mirrored examples do not count as examples.
  leeg.voorbeelden.gespiegelde_fens = {kStart};
  const Validatie v = valideer(leeg);
  EXPECT_TRUE(v.fouten.empty());
  EXPECT_EQ(v.waarschuwingen, (Texts{kEmpty, kNoFens, kNoTegen, kMirrorFens, kMirrorName}));

  Structuur named = iqp(false);
  // A mirrored name without spiegel gives the same warning as spiegel_reversed did above; either
  // one is enough.
  named.spiegel_naam = "IQP zwart";
  named.voorbeelden = {{kIqpWhite}, {}, {kStart}};
  EXPECT_EQ(valideer(named).waarschuwingen, (Texts{kMirrorName}));

  // With spiegel on, the flag and the mirrored list are both legitimate, and with all three lists
  // filled nothing is left to warn about.
  Structuur shown = iqp(true);
  shown.spiegel_reversed = true;
  shown.voorbeelden = {{kIqpWhite}, {kIqpBlack}, {kStart}};
  EXPECT_TRUE(valideer(shown).waarschuwingen.empty());
}

// A skeleton without conditions matches the start position in both lists, so the same FEN passes
// as an example and fails as a counter-example. Neither the failed self-test nor the warning
// blocks saving; errors alone do.
TEST(Valideer, EmptySkeletonMatchesEverythingAndIsStillSaveable) {
  Structuur s;
  s.id = "alles";
  s.naam = "Alles";
  s.voorbeelden = {{kStart}, {}, {kStart}};
  const Validatie v = valideer(s);
  EXPECT_TRUE(v.opslaanbaar());
  EXPECT_EQ(v.waarschuwingen, (Texts{kEmpty}));
  EXPECT_EQ(v.voorbeelden, (std::vector<VoorbeeldResultaat>{{"fen", kStart, true, "herkend"},
                                                            {"tegen", kStart, false, "matcht ten onrechte"}}));
}

TEST(Valideer, VerdictOfEverySelfTest) {
  struct Case {
    bool spiegel;
    const char* soort;  // which list
    std::string fen;
    bool ok;
    std::string detail;
  };
  // A mirrored example must match with colours reversed; matching the normal way is a failure with
  // its own text. A counter-example fails on a match in either orientation, but the reversed one
  // is tried only with spiegel on, so kIqpBlack is rightly rejected without it. An unreadable FEN
  // fails even as a counter-example, where not matching would otherwise be a pass.
  const Case cases[] = {
      {false, "fen", kIqpWhite, true, "herkend"},
      {true, "fen", kIqpBlack, false, "niet herkend"},  // reversed plays no part
      {true, "fen", kStart, false, "niet herkend"},
      {true, "gespiegeld", kIqpBlack, true, "als gespiegeld herkend"},
      {true, "gespiegeld", kIqpWhite, false, "in normale oriëntatie herkend, niet gespiegeld"},
      {false, "gespiegeld", kIqpWhite, false, "in normale oriëntatie herkend, niet gespiegeld"},
      {false, "gespiegeld", kIqpBlack, false, "niet herkend"},  // spiegel false: never reversed
      {true, "gespiegeld", kStart, false, "niet herkend"},
      {true, "tegen", kIqpWhite, false, "matcht ten onrechte"},
      {true, "tegen", kIqpBlack, false, "matcht ten onrechte (gespiegeld)"},
      {false, "tegen", kIqpBlack, true, "terecht afgewezen"},
      {true, "tegen", kStart, true, "terecht afgewezen"},
      {true, "tegen", "geen fen", false, "ongeldige FEN 'geen fen'"},
      {true, "fen", " ", false, "ongeldige FEN ' '"},
  };
  for (const Case& c : cases) {
    Structuur s = iqp(c.spiegel);
    // Held as a std::string so that the comparisons below compare text and not pointers.
    const std::string soort = c.soort;
    (soort == "fen" ? s.voorbeelden.fens : soort == "gespiegeld" ? s.voorbeelden.gespiegelde_fens : s.voorbeelden.tegen_fens)
        .push_back(c.fen);
    const Validatie v = valideer(s);
    // Must stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(v.voorbeelden.size(), 1u);
    EXPECT_EQ(v.voorbeelden[0], (VoorbeeldResultaat{soort, c.fen, c.ok, c.detail})) << soort << " " << c.fen;
  }
}

TEST(Valideer, SelfTestsRunFensThenMirroredThenTegenAndABadFenStopsNothing) {
  Structuur s = iqp(true);
  // The broken FEN comes first, so the three verdicts after it show that the run carries on.
  s.voorbeelden = {{"kapot", kIqpWhite}, {kIqpBlack}, {kStart}};
  const Validatie v = valideer(s);
  EXPECT_EQ(v.voorbeelden, (std::vector<VoorbeeldResultaat>{{"fen", "kapot", false, "ongeldige FEN 'kapot'"},
                                                            {"fen", kIqpWhite, true, "herkend"},
                                                            {"gespiegeld", kIqpBlack, true, "als gespiegeld herkend"},
                                                            {"tegen", kStart, true, "terecht afgewezen"}}));
  // The default nlohmann object keeps its keys sorted, hence detail, fen, ok, soort in each
  // result, and fouten before voorbeelden before waarschuwingen. Empty lists are written as [] and
  // not left out.
  EXPECT_EQ(validatie_json(v).dump(),
            R"({"fouten":[],"voorbeelden":[{"detail":"ongeldige FEN 'kapot'","fen":"kapot","ok":false,"soort":"fen"},)"
            R"({"detail":"herkend","fen":")" + std::string(kIqpWhite) + R"(","ok":true,"soort":"fen"},)"
            R"({"detail":"als gespiegeld herkend","fen":")" + std::string(kIqpBlack) + R"(","ok":true,"soort":"gespiegeld"},)"
            R"({"detail":"terecht afgewezen","fen":")" + std::string(kStart) + R"(","ok":true,"soort":"tegen"}],)"
            R"("waarschuwingen":[]})");
}

}  // namespace
}  // namespace tutor
