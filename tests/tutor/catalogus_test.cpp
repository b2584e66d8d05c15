// Building a catalogue and classifying positions against it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tutor/catalogus.h"
#include "tutor/embedded.h"
#include "tutor/structuur.h"

namespace tutor {
namespace {

Structuur entry(std::string id, Zijden<PionEisen> pionnen, bool spiegel = false) {
  Structuur s;
  // The name must be built before the next line moves id away; with the two lines swapped, it
  // would be made from a moved-from string.
  s.naam = "naam van " + id;
  s.id = std::move(id);
  s.pionnen = std::move(pionnen);
  s.spiegel = spiegel;
  return s;
}

// The isolated queen's pawn: White d4 without c- and e-pawns, Black e6|e7
// without a d-pawn.
const Zijden<PionEisen> kIqp{{{"d4"}, {"c", "e"}, {}}, {{"e6|e7"}, {"d"}, {}}};

// The second "a" is wrong twice: its id is taken and "Z9" is no square. Expecting dubbele_id pins
// the order, so ids are compared over the list before any pawn requirement is compiled.
TEST(Catalogus, FromStructuresFindsDuplicatesBeforeCompiling) {
  auto dup = Catalogus::from_structures({entry("a", kIqp), entry("a", {{{"Z9"}, {}, {}}, {}})});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), TutorError::dubbele_id("a"));

  // The ids differ here, so building reaches the compile step. The first entry compiles, and the
  // error carries the id of the second together with its file text "cd".
  auto bad = Catalogus::from_structures({entry("a", kIqp), entry("b", {{{}, {}, {}}, {{}, {"cd"}, {}}})});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TutorError::ongeldige_lijn("b", "cd"));

  // Ids are exact text.
  auto two = Catalogus::from_structures({entry("Carlsbad", kIqp), entry("carlsbad", kIqp)});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->get("carlsbad")->id, "carlsbad");
  EXPECT_EQ(two->get("Carlsbad")->id, "Carlsbad");
  EXPECT_EQ(two->get("CARLSBAD"), nullptr);
}

// The first text that reads claims its id, and later texts with that id are passed over. So "Mijn
// IQP" keeps out the later iqp. The first "kapot" does not read and claims nothing, which lets
// "Kapot hersteld" in. The first carlsbad does read, but "D4" does not compile: it drops out and
// still blocks the later carlsbad, so that id is missing from the result altogether.
TEST(Catalogus, FromTextsSkipsWhatCannotTakePart) {
  const EmbeddedFile texts[] = {
      {"mijn-iqp.toml", "id = \"iqp\"\nnaam = \"Mijn IQP\"\n[pionnen.wit]\naanwezig = [\"d4\"]\n"},
      {"kapot.toml", "id = \"kapot\"\nnaam = \"Kapot\"\n"},  // no pionnen: does not read
      {"kapot-skelet.toml", "id = \"carlsbad\"\nnaam = \"Mijn Carlsbad\"\n[pionnen.wit]\naanwezig = [\"D4\"]\n"},
      {"kapot-2.toml", "id = \"kapot\"\nnaam = \"Kapot hersteld\"\npionnen = {}\n"},
      {"iqp.toml", "id = \"iqp\"\nnaam = \"Ingebouwde IQP\"\npionnen = {}\n"},
      {"carlsbad.toml", "id = \"carlsbad\"\nnaam = \"Ingebouwde Carlsbad\"\npionnen = {}\n"},
      {"stonewall.toml", "id = \"stonewall\"\nnaam = \"Stonewall\"\npionnen = {}\n"},
  };
  const Catalogus c = Catalogus::from_texts(texts);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Structuur& s : c.structuren()) entries.emplace_back(s.id, s.naam);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"iqp", "Mijn IQP"}, {"kapot", "Kapot hersteld"}, {"stonewall", "Stonewall"}}));
}

TEST(Catalogus, EmptyCatalogueFindsNothing) {
  auto c = Catalogus::from_structures({});
  ASSERT_TRUE(c.has_value());
  // The two masks are the starting pawns: 0xFF00 is the whole second rank for White and
  // 0xFF000000000000 the whole seventh for Black.
  EXPECT_TRUE(c->classify(0xFF00, 0xFF000000000000).empty());
  EXPECT_EQ(c->get("carlsbad"), nullptr);
}

TEST(Catalogus, ReversedTestOnlyForSpiegelEntriesAfterTheNormalOneFails) {
  // Black holds the isolated pawn on d5: only the reversed test sees it.
  auto fen = "r1bqk2r/pp3ppp/2n2n2/3p4/8/2N1PN2/PP3PPP/R1BQKB1R w KQkq - 0 8";
  // Black's d5 mirrors to d4 and White's e3 to e6, which meets kIqp with the colours exchanged.
  // Black has no c- or e-pawn and White no d-pawn, so the forbidden files are empty too.
  // "iqp-plain" has the same requirements but no spiegel, so it gives no hit. Hits follow the
  // order in which the entries were given.
  auto c = Catalogus::from_structures({entry("iqp", kIqp, true), entry("iqp-plain", kIqp, false),
                                       entry("overal", {}, true), entry("iqp-again", kIqp, true)});
  ASSERT_TRUE(c.has_value());
  auto hits = c->classify_fen(fen);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(*hits, (std::vector<Herkenning>{{"iqp", "naam van iqp", true},
                                            {"overal", "naam van overal", false},  // both tests pass: once, normal
                                            {"iqp-again", "naam van iqp-again", true}}));
}

TEST(Catalogus, ClassifyFenQuotesAWrongFenWhole) {
  auto c = Catalogus::from_structures({entry("iqp", kIqp)});
  ASSERT_TRUE(c.has_value());
  // The spaces at both ends are part of the case: the message has to repeat the text as it was
  // passed in, not a trimmed copy.
  auto bad = c->classify_fen("  not a fen at all ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "ongeldige FEN '  not a fen at all '");
}

TEST(Catalogus, BuiltInClassifications) {
  std::vector<Structuur> all;
  for (const EmbeddedFile& f : EMBEDDED) {
    auto s = parse_structuur(f.tekst);
    ASSERT_TRUE(s.has_value()) << f.bestand << ": " << s.error();
    all.push_back(*s);
  }
  // The list is given away here because the rest of the test asks only the catalogue, through get
  // and classify_fen.
  auto c = Catalogus::from_structures(std::move(all));
  ASSERT_TRUE(c.has_value()) << c.error().text();

  struct Case {
    const char* fen;
    std::vector<std::pair<std::string, bool>> hits;  // id, gespiegeld
  };
  // Hits are compared as a whole list, so their order counts as well as their content. The last
  // position shows that one position can give several hits, some normal and some reversed.
  const Case cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {}},
      {"rnbqk2r/pp2bppp/2p2n2/3p2B1/3P4/2NBP3/PP3PPP/R2QK1NR b KQkq - 2 7", {{"carlsbad", false}}},
      {"r1bqkb1r/pp2pppp/2n2n2/3p4/3P1B2/2PB4/PP3PPP/RN1QK1NR b KQkq - 2 6", {{"carlsbad", true}}},
      {"rnbqk2r/pp2nppp/4p3/2ppP3/3P4/P1P5/2P2PPP/R1BQKBNR w KQkq - 1 7",
       {{"franse-keten", false}, {"slavische-formatie", true}, {"winawer-frans", false}}},
  };
  for (const Case& tc : cases) {
    auto hits = c->classify_fen(tc.fen);
    ASSERT_TRUE(hits.has_value());
    std::vector<std::pair<std::string, bool>> got;
    for (const Herkenning& h : *hits) {
      got.emplace_back(h.id, h.gespiegeld);
      EXPECT_EQ(h.naam, c->get(h.id)->naam);
    }
    EXPECT_EQ(got, tc.hits) << tc.fen;
  }
}

// The catalogue's walk over its own lowered masks against the plain
// reference: every entry's SkeletMatcher, normal test first.
TEST(Catalogus, ClassifyAgreesWithEachEntrysMatcher) {
  std::vector<Structuur> all;
  for (const EmbeddedFile& f : EMBEDDED) all.push_back(*parse_structuur(f.tekst));
  // This entry puts single squares and files next to groups of two and three alternatives, on both
  // sides, so that each kind of requirement is walked.
  all.push_back(entry("groepen", {{{"a2|b2|c2", "h2"}, {"d|e", "f|g|h"}, {"a3"}}, {{}, {"a|b", "c"}, {"h7", "g7"}}}, true));
  all.push_back(entry("leeg", {}, true));
  // The list is copied, not moved, because the loop below needs the same entries to work out the
  // expected hits.
  auto c = Catalogus::from_structures(all);
  ASSERT_TRUE(c.has_value());

  // A xorshift generator with a fixed start gives the same positions on each run, so a failure can
  // be repeated. The seed must not be zero: shifts and exclusive-ors of zero stay zero. The lambda
  // holds seed by reference, so each call moves the sequence on.
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Pawns cannot stand on the first or last rank, so the lowest and highest byte are left out.
  constexpr uint64_t kPawnSquares = 0x00FFFFFFFFFFFF00ull;
  std::size_t with_hits = 0, reversed = 0;
  for (int n = 0; n < 20000; ++n) {
    // Sparse random pawn sets, so that entries both pass and fail.
    const uint64_t wit = next() & next() & next() & kPawnSquares;
    const uint64_t zwart = next() & next() & next() & kPawnSquares;
    std::vector<Herkenning> expected;
    for (const Structuur& s : all) {
      const SkeletMatcher m = *SkeletMatcher::compile(s.id, s.pionnen);
      // The reversed test is tried only after the normal one fails, so an entry that passes both
      // is expected once, as normal.
      if (m.matches(wit, zwart))
        expected.push_back({s.id, s.naam, false});
      else if (s.spiegel && matches_gespiegeld(m, wit, zwart))
        expected.push_back({s.id, s.naam, true});
    }
    ASSERT_EQ(c->classify(wit, zwart), expected) << std::hex << wit << " " << zwart;
    with_hits += expected.size() > 1;  // "leeg" always matches
    for (const Herkenning& h : expected) reversed += h.gespiegeld;
  }
  // These floors keep the comparison from passing on empty results: enough positions must hit
  // something besides "leeg", and enough hits must come from the reversed test.
  EXPECT_GT(with_hits, 1000u);
  EXPECT_GT(reversed, 100u);
}

}  // namespace
}  // namespace tutor
