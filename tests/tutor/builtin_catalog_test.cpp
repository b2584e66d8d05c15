// The built-in catalogue against the list it is bound to: ids, names,
// families, flags, skeletons, transitions and openings, and each entry's own
// check.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tutor/catalogus.h"
#include "tutor/embedded.h"
#include "tutor/structuur.h"
#include "tutor/validatie.h"

namespace tutor {
namespace {

using Texts = std::vector<std::string>;

// Lists are comma-separated; an opening code with "*" is marked gespiegeld.
struct Binding {
  // Doubles as the stem of the embedded file name and as the text that other rows use in their
  // overgangen, so renaming an entry means changing each row that points to it.
  const char* id;
  const char* naam;
  const char* familie;
  bool spiegel;
  // Empty for a normal entry; "concept" marks the single entry that the depth test below holds to
  // lighter rules.
  const char* status;
  // A comma separates requirements while "|" stays inside one of them, so "c5,d6|d7" is two
  // requirements, the second naming two squares.
  const char* wit[3];    // aanwezig, afwezig_lijnen, afwezig_velden
  const char* zwart[3];
  // Target ids in the order the entry lists them. Repeats count: "isolani,isolani" stands for two
  // separate transitions to the same structure.
  const char* overgangen;
  const char* openingen;
};

// Rows are matched to the embedded files by position, so they must stay in ascending order of file
// name. A new entry needs its row at the sorted place, not at the end.
const Binding kBindings[] = {
    {"afruil-spaans", "Afruil-Spaans (dubbel-c tegen 4-tegen-3)", "onbalansen", false, "",
     {"e4", "", ""},
     {"c6,c7,e5", "d", ""},
     "e4e5-vast-open-d", "C68,C69"},
    {"benko-structuur", "Benko-structuur", "ketens", false, "",
     {"b2,d5", "", ""},
     {"c5,d6|d7", "a,b", ""},
     "", "A58"},
    {"benoni", "Benoni-structuur", "ketens", false, "",
     {"d5", "c", ""},
     {"c5,d6", "e", ""},
     "benko-structuur", "A65"},
    {"berlijn-structuur", "Berlijn-eindspelstructuur", "centrum-afwikkelingen", false, "",
     {"e5", "d", ""},
     {"c6,c7", "d,e", ""},
     "", "C67"},
    {"boleslavsky-muur", "Boleslavsky-muur", "siciliaans", false, "",
     {"e4", "d", ""},
     {"d6,e5", "c", ""},
     "", "B58,B33"},
    {"botvinnik-structuur", "Botvinnik-structuur (c4+d3+e4+g3)", "flank", true, "",
     {"c4,d3,e4,g3", "", ""},
     {"e5", "", ""},
     "", "A26,B25*"},
    {"breed-centrum-f4", "Breed centrum met f4", "ketens", false, "",
     {"d4|d5,e4,f4", "", ""},
     {"d6", "", ""},
     "benoni", "E76,B09"},
    {"carlsbad", "Carlsbad-structuur", "d5-blokkades", true, "",
     {"d4,e2|e3", "c", ""},
     {"d5,c6|c7", "e", ""},
     "isolani,hangende-pionnen,pionnenduo-e4d4", "D35,D36,B13*"},
    {"caro-klassiek-formatie", "Caro-klassiek-formatie (c6+e6 tegen d4)", "d5-blokkades", true, "",
     {"c2|c3,d4", "e", ""},
     {"c6,e6", "d", ""},
     "isolani", "B19,B01,C10"},
    {"caro-voorpostketen", "Caro-voorpostketen", "ketens", false, "",
     {"d4,e5", "", ""},
     {"c6,d5", "", ""},
     "franse-keten", "B12"},
    {"catalaans", "Catalaans", "flank", false, "",
     {"d4,g3", "", ""},
     {"d5|c4,e6", "", ""},
     "carlsbad", "E04,E05,E06,A13"},
    {"dragon-formatie", "Drakenformatie", "siciliaans", false, "",
     {"e4,c2|c3", "d", ""},
     {"d6,g6", "c", ""},
     "", "B76"},
    {"e4e5-vast-open-d", "e4–e5 vast, open d-lijn", "centrum-afwikkelingen", false, "",
     {"e4", "d", ""},
     {"e5", "d", ""},
     "", "C62,C41"},
    {"franse-keten", "Franse keten", "ketens", false, "",
     {"d4,e5", "", ""},
     {"d5,e6", "", ""},
     "", "C02,C05,C11"},
    {"grunfeld-centrum", "Grünfeld-centrum", "onbalansen", true, "",
     {"d4,e4", "b|c", ""},
     {"g6", "d", "g7"},
     "open-centrum", "D85"},
    {"hangende-pionnen", "Hangende pionnen", "d5-blokkades", true, "",
     {"c4,d4", "b,e", ""},
     {"e6|e7", "c,d", ""},
     "isolani", "D26,E14,D58*"},
    {"hedgehog", "Hedgehog (egelstelling)", "siciliaans", false, "",
     {"c4,e4", "d", ""},
     {"a6,b6,d6,e6", "c", ""},
     "", "B41,A30"},
    {"isolani", "Isolani (IQP op d4)", "d5-blokkades", true, "",
     {"d4", "c,e", ""},
     {"e6|e7", "d", ""},
     "hangende-pionnen", "D40,B22,D32*,B14,C09*"},
    {"kia-gesloten", "Koningsindische Aanval (gesloten opzet)", "flank", false, "",
     {"d3,e4,g3", "", ""},
     {"d5,e6", "", ""},
     "franse-keten", "A07,A08,C00"},
    {"kid-keten", "Koningsindische keten (Mar del Plata)", "ketens", false, "",
     {"d5,e4", "", ""},
     {"d6,e5", "", ""},
     "", "E97,A56"},
    {"klein-centrum-e4-d6", "Klein centrum e4 tegen d6", "centrum-afwikkelingen", false, "",
     {"e4", "d", ""},
     {"c7|c6,d6", "e", ""},
     "open-centrum,open-centrum", "C62,C41"},
    {"maroczy-bind", "Maróczy-bind", "siciliaans", false, "",
     {"c4,e4", "d", ""},
     {"d6|d7", "c", ""},
     "hedgehog", "B36,A30"},
    {"meerderheid-damevleugel", "Meerderheid damevleugel (Open Spaans)", "onbalansen", false, "concept",
     {"e5", "d", ""},
     {"b5,d5", "e", ""},
     "", "C80,C83"},
    {"meran-formatie", "Meran/QGA-formatie", "d5-blokkades", true, "",
     {"d4,e2|e3", "c", ""},
     {"c6,e6", "d", ""},
     "open-centrum", "D47,D48,D20"},
    {"nimzo-dubbelpion", "Nimzo-dubbelpion (c3+c4)", "onbalansen", false, "",
     {"c3,c4,d4", "b", ""},
     {"c5|c7,e6", "", ""},
     "", "E24"},
    {"open-centrum", "Volledig open centrum", "centrum-afwikkelingen", false, "",
     {"", "d,e", ""},
     {"", "d,e", ""},
     "", "C45"},
    {"pionnenduo-e4d4", "Wit pionnenduo e4+d4", "centrum-afwikkelingen", false, "",
     {"d4,e4", "", ""},
     {"d6", "e", ""},
     "isolani", "C84,C54"},
    {"reti-druk", "Réti-druk (c4+g3, d-pion thuis)", "flank", false, "",
     {"c4,g3,d2|d3", "", ""},
     {"d5", "", ""},
     "catalaans", "A09,A11"},
    {"siciliaans-klein-centrum", "Siciliaans klein centrum (Najdorf/Scheveningen)", "siciliaans", false, "",
     {"c2|c3,e4", "d", ""},
     {"d6|d7,e6", "c", ""},
     "boleslavsky-muur", "B90,B80,B43"},
    {"slavische-formatie", "Slavische formatie", "d5-blokkades", true, "",
     {"c4,d4", "", ""},
     {"c6,d5", "", ""},
     "carlsbad,symmetrisch-d4d5-open-c,isolani,stonewall", "D10,D43,D45,D05*"},
    {"spaans-gesloten", "Spaans/Italiaans gesloten centrum (spanning)", "centrum-afwikkelingen", false, "",
     {"e4,d2|d3|d4", "", ""},
     {"e5,d6", "", ""},
     "e4e5-vast-open-d,pionnenduo-e4d4,klein-centrum-e4-d6", "C84,C54"},
    {"stonewall", "Stonewall", "d5-blokkades", true, "",
     {"d4,e3,f4", "", ""},
     {"d5", "", ""},
     "", "D00,A90*"},
    {"symmetrisch-d4d5-open-c", "Symmetrisch d4–d5, open c-lijn", "centrum-afwikkelingen", false, "",
     {"d4,e2|e3|e4", "c", ""},
     {"d5,e7|e6|e5", "c", ""},
     "isolani,isolani", "D13,D14"},
    {"symmetrisch-d4d5-open-e", "Symmetrisch d4–d5, open e-lijn", "centrum-afwikkelingen", false, "",
     {"d4,c2|c3|c4", "e", ""},
     {"d5,c7|c6|c5", "e", ""},
     "isolani", "C01,C42"},
    {"winawer-frans", "Winawer-Frans (keten + dubbel-c)", "onbalansen", false, "",
     {"c3,d4,e5", "b", ""},
     {"d5,e6", "", ""},
     "franse-keten", "C18"},
};

// Cuts at commas only and keeps order, repeats and "|" groups. "c7|c6,d6" gives {"c7|c6", "d6"};
// an empty string gives an empty list rather than one empty item, which is how a row says that
// nothing is required.
Texts split(std::string_view s) {
  Texts out;
  while (!s.empty()) {
    std::size_t comma = s.find(',');
    // Without a comma, find returns npos and substr takes the whole remainder, so the last item
    // needs no separate case.
    out.emplace_back(s.substr(0, comma));
    // The npos case must be handled apart: npos + 1 wraps to 0, and substr(0) would return the
    // same text again, so the loop would never end.
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
  }
  return out;
}

// Initialises PionEisen by position, so the three lists of a row have to stand in the member order
// of that type. The array reference fixes the length at three at compile time.
PionEisen eisen(const char* const (&lists)[3]) { return {split(lists[0]), split(lists[1]), split(lists[2])}; }

// Parses the embedded files anew for each test, in their stored order. A file that fails to parse
// is reported and left out, so the result can be shorter than EMBEDDED and its indexes then no
// longer line up.
std::vector<Structuur> read_all() {
  std::vector<Structuur> out;
  for (const EmbeddedFile& f : EMBEDDED) {
    auto s = parse_structuur(f.tekst);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void; it
    // also lets one run report every broken file. The error text is read only when parsing failed.
    EXPECT_TRUE(s.has_value()) << f.bestand << ": " << (s ? "" : s.error());
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

TEST(BuiltInCatalogue, EveryFileHoldsItsBoundEntry) {
  // Both size checks are fatal because the loop uses one index for the files, the parsed entries
  // and the rows. The second one stops the test after a parse failure, when every later entry
  // would be compared with the wrong row.
  ASSERT_EQ(EMBEDDED.size(), std::size(kBindings));
  const std::vector<Structuur> all = read_all();
  ASSERT_EQ(all.size(), std::size(kBindings));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Binding& b = kBindings[i];
    const Structuur& s = all[i];
    SCOPED_TRACE(b.id);
    EXPECT_EQ(EMBEDDED[i].bestand, std::string(b.id) + ".toml");
    if (i > 0) {
      // Strictly ascending, so a duplicate file name fails as well as a misplaced one. The guard
      // on i keeps i - 1 from wrapping around at the first entry.
      EXPECT_LT(EMBEDDED[i - 1].bestand, EMBEDDED[i].bestand);
    }
    EXPECT_EQ(s.id, b.id);
    EXPECT_EQ(s.naam, b.naam);
    EXPECT_EQ(s.familie, b.familie);
    EXPECT_EQ(s.spiegel, b.spiegel);
    // Tied to one id instead of a column in the table: setting this flag on any other entry fails
    // here, even where spiegel is true.
    EXPECT_EQ(s.spiegel_reversed, s.id == "botvinnik-structuur");
    EXPECT_EQ(s.spiegel_naam, "");
    EXPECT_EQ(s.status, b.status);
    EXPECT_EQ(s.pionnen.wit, eisen(b.wit));
    EXPECT_EQ(s.pionnen.zwart, eisen(b.zwart));
    Texts naar;
    for (const Overgang& o : s.overgangen) naar.push_back(o.naar);
    // Compared as an ordered list, not as a set, so reordering the transitions in an entry or
    // dropping a repeated one fails.
    EXPECT_EQ(naar, split(b.overgangen));
    Texts codes;
    // Rebuilds the notation of the table: code B13 with gespiegeld set becomes "B13*", so one
    // comparison covers code, flag and order.
    for (const Opening& o : s.openingen) codes.push_back(o.eco + (o.gespiegeld ? "*" : ""));
    EXPECT_EQ(codes, split(b.openingen));
    // Every entry is told apart from the start position.
    EXPECT_NE(std::find(s.voorbeelden.tegen_fens.begin(), s.voorbeelden.tegen_fens.end(),
                        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"),
              s.voorbeelden.tegen_fens.end());
  }
}

TEST(BuiltInCatalogue, CarlsbadCarriesItsThreeSelfTests) {
  const std::vector<Structuur> all = read_all();
  auto carlsbad = std::find_if(all.begin(), all.end(), [](const Structuur& s) { return s.id == "carlsbad"; });
  // Fatal, since the iterator is dereferenced below.
  ASSERT_NE(carlsbad, all.end());
  // The three positions of the bound example, each in its own list; the
  // entry may add related positions beside them.
  auto holds = [](const Texts& list, const char* fen) { return std::find(list.begin(), list.end(), fen) != list.end(); };
  const Voorbeelden& v = carlsbad->voorbeelden;
  // White has pawns on d4 and e3 and none on the c-file, Black has d5 and c6 and none on the
  // e-file, which agrees with the carlsbad row.
  EXPECT_TRUE(holds(v.fens, "rnbqk2r/pp2bppp/2p2n2/3p2B1/3P4/2NBP3/PP3PPP/R2QK1NR b KQkq - 2 7"));
  // Here the roles are swapped: White holds d4 and c3 without an e-pawn, Black d5 and e7 without a
  // c-pawn. The whole list is compared, so unlike the other two it may not grow.
  EXPECT_EQ(v.gespiegelde_fens, Texts{"r1bqkb1r/pp2pppp/2n2n2/3p4/3P1B2/2PB4/PP3PPP/RN1QK1NR b KQkq - 2 6"});
  EXPECT_TRUE(holds(v.tegen_fens, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"));
}

TEST(BuiltInCatalogue, EveryEntryPassesItsOwnCheck) {
  const std::vector<Structuur> all = read_all();
  for (const Structuur& s : all) {
    SCOPED_TRACE(s.id);
    const Validatie v = valideer(s);
    // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
    // messages themselves. Warnings fail the test just as errors do.
    EXPECT_EQ(v.fouten, Texts{});
    EXPECT_EQ(v.waarschuwingen, Texts{});
    // The loop over the results would pass without testing anything if there were none.
    EXPECT_FALSE(v.voorbeelden.empty());
    for (const VoorbeeldResultaat& r : v.voorbeelden) EXPECT_TRUE(r.ok) << r.soort << " " << r.fen << ": " << r.detail;
  }
  // The entries were checked one by one above; this asks that the full set can also be built into
  // one catalogue.
  EXPECT_TRUE(Catalogus::from_structures(all).has_value());
}

TEST(BuiltInCatalogue, ColourReversedSelfTestsOnlyWhereBound) {
  // Being mirrored is not enough to be listed here: hangende-pionnen has spiegel set and a starred
  // opening, yet must carry no colour-reversed position.
  const std::set<std::string> met_gespiegelde = {"botvinnik-structuur", "carlsbad", "isolani", "stonewall"};
  for (const Structuur& s : read_all()) {
    SCOPED_TRACE(s.id);
    // An exact count, so a second reversed position in a listed entry fails too.
    EXPECT_EQ(s.voorbeelden.gespiegelde_fens.size(), met_gespiegelde.contains(s.id) ? 1u : 0u);
    EXPECT_FALSE(s.voorbeelden.fens.empty());
  }
}

TEST(BuiltInCatalogue, ContentDepthPerEntry) {
  // The one concept entry has its skeleton and self-tests only; every other
  // entry teaches both sides and closes with four or five endgame notes.
  for (const Structuur& s : read_all()) {
    SCOPED_TRACE(s.id);
    // Decided by id and not by status, so an entry cannot escape the full rules below by being
    // marked "concept"; the next check fails instead.
    const bool is_concept = s.id == "meerderheid-damevleugel";
    EXPECT_EQ(s.status, is_concept ? "concept" : "");
    if (is_concept) {
      EXPECT_TRUE(s.plannen.wit.empty() && s.plannen.zwart.empty());
      EXPECT_TRUE(s.verdediging.wit.empty() && s.verdediging.zwart.empty());
      EXPECT_EQ(s.stukken, (Zijden<StukkenKwaliteit>{}));
      EXPECT_TRUE(s.eindspel.overwegingen.empty());
      // Needed because the rules below demand plans and endgame notes, which this entry has just
      // been required to lack.
      continue;
    }
    EXPECT_FALSE(s.beschrijving.empty());
    EXPECT_FALSE(s.kenmerken.empty());
    EXPECT_FALSE(s.plannen.wit.empty());
    EXPECT_FALSE(s.plannen.zwart.empty());
    // Weaker than the rule for plans: defence for one side is enough, and only an entry with
    // neither fails.
    EXPECT_FALSE(s.verdediging.wit.empty() && s.verdediging.zwart.empty());
    EXPECT_GE(s.eindspel.overwegingen.size(), 4u);
    EXPECT_LE(s.eindspel.overwegingen.size(), 5u);
    for (const Opening& o : s.openingen) EXPECT_FALSE(o.naam.empty()) << o.eco;
    // Both texts are required; a transition with a via but no uitleg fails. Entries without
    // transitions pass.
    for (const Overgang& o : s.overgangen) EXPECT_FALSE(o.via.empty() || o.uitleg.empty()) << o.naar;
    for (const Partij& p : s.voorbeeldpartijen) {
      // Fatal because the year is dereferenced next. It ends the whole test, so entries after this
      // one are not examined in that run.
      ASSERT_TRUE(p.jaar.has_value()) << p.spelers;
      // The year bounds are inclusive and have to be widened when a game outside them is added.
      EXPECT_GE(*p.jaar, 1911);
      EXPECT_LE(*p.jaar, 2008);
      // The separator is an en dash with a space on each side; a plain hyphen between the players
      // fails.
      EXPECT_NE(p.spelers.find(" – "), std::string::npos) << p.spelers;
    }
  }
}

}  // namespace
}  // namespace tutor
