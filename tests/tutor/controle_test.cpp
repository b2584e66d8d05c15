// The content check over sets of catalogue files: the built-in catalogue
// passes it whole, and small entries and tabiya files with one fault each
// are caught with the right text; also the position legality test and the
// notation rules the page's mirroring relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tutor/controle.h"
#include "tutor/embedded.h"
#include "tutor/structuur.h"

namespace tutor {
namespace {

// Replaces only the first occurrence of oud, so a caller must choose a text long enough to land on
// the intended place. If a fixture is changed and oud is no longer in it, the test fails here
// instead of silently checking an unedited text.
std::string met(std::string tekst, std::string_view oud, std::string_view nieuw) {
  const std::size_t at = tekst.find(oud);
  EXPECT_NE(at, std::string::npos) << "fixture has no " << oud;
  // std::string::replace throws when its position is npos. EXPECT_NE does not stop the function,
  // so the guard is still needed.
  if (at != std::string::npos) tekst.replace(at, oud.size(), nieuw);
  return tekst;
}

// Puts each finding on one line as "waar: tekst". A comparison with an empty list then prints the
// findings themselves when it fails.
std::vector<std::string> teksten(const InhoudRapport& r) {
  std::vector<std::string> out;
  for (const Bevinding& b : r.problemen) out.push_back(b.waar + ": " + b.tekst);
  return out;
}

// Looks for a fragment, so a case can name the telling part of a message without repeating all of
// it.
bool bevat(const std::vector<std::string>& lijst, std::string_view stuk) {
  return std::any_of(lijst.begin(), lijst.end(), [&](const std::string& t) { return t.find(stuk) != std::string::npos; });
}

TEST(BuiltInContent, PassesTheWholeCheck) {
  const InhoudRapport r = controleer_inhoud(EMBEDDED, EMBEDDED_TABIYAS);
  EXPECT_EQ(teksten(r), std::vector<std::string>{});
  EXPECT_EQ(afwijkingen_ingebouwd(r.totalen), std::vector<std::string>{});
  // These two sizes belong to the built-in content, so they have to be brought up to date when a
  // change to that content alters them.
  EXPECT_EQ(r.bereikt_door.size(), 35u);
  EXPECT_EQ(r.koppelingen.size(), 39u);
  // A chain tabiya shows its chain as soon as 3.e5 is on the board.
  auto k = std::find_if(r.koppelingen.begin(), r.koppelingen.end(),
                        [](const auto& k) { return k.tabiya == "caro-voorpost-splitsing"; });
  // Both checks must be ASSERT: going on would dereference the end iterator or an empty optional.
  ASSERT_NE(k, r.koppelingen.end());
  ASSERT_TRUE(k->bereikt.has_value());
  // Plies count single moves from 1, so two full moves are four plies and White's third move is
  // ply 5.
  EXPECT_EQ(k->bereikt->ply, 5);
  EXPECT_FALSE(k->bereikt->gespiegeld);
}

TEST(BuiltInContent, NotationThePageMirrors) {
  // Every square, lever, route and piece letter of the teaching texts, and
  // no colour word that the mirroring would leave unchanged.
  for (const EmbeddedFile& f : EMBEDDED) {
    auto s = parse_structuur(f.tekst);
    ASSERT_TRUE(s.has_value()) << f.bestand;
    EXPECT_EQ(notatie_problemen(*s), std::vector<std::string>{}) << f.bestand;
  }
}

TEST(ContentCheck, ColourWordsOfAMirroredEntryAreTheOnesTheMirroringExchanges) {
  // Upside down a light square is a dark one; the page exchanges "witveldig"
  // and "zwartveldig" (as it does "wit" and "zwart"), nothing else.
  struct Case {
    bool spiegel;
    std::string_view uitleg;
    std::vector<std::string> verwacht;
  };
  // The finding quotes the word as written, capital included, but without the inflected ending:
  // "lichtveldige" is reported as 'lichtveldig'. The last row has the same word as the first and
  // differs only in spiegel, which shows that the rule depends on that flag.
  const Case cases[] = {
      {true, "De lichtveldige loper.", {"'lichtveldig' wordt bij spiegelen niet omgezet: schrijf 'witveldig' of 'zwartveldig'"}},
      {true, "Donkerveldig spel.", {"'Donkerveldig' wordt bij spiegelen niet omgezet: schrijf 'witveldig' of 'zwartveldig'"}},
      {true, "De witveldige en de zwartveldige loper.", {}},
      {false, "De lichtveldige loper.", {}},  // never mirrored
  };
  for (const Case& c : cases) {
    // The raw text stops right after "spiegel = " so that the value can be appended. The key has
    // to come before the first table header, since TOML would otherwise make it part of that
    // table.
    std::string tekst(R"(id = "proef"
naam = "Proef"
spiegel = )");
    tekst += std::string(c.spiegel ? "true" : "false") + "\n\n[pionnen.wit]\naanwezig = [\"d4\"]\n\n[pionnen.zwart]\naanwezig = [\"d5\"]\n\n[[plannen.wit]]\nnaam = \"Plan\"\nuitleg = \"" +
             std::string(c.uitleg) + "\"\n";
    auto s = parse_structuur(tekst);
    ASSERT_TRUE(s.has_value()) << tekst;
    EXPECT_EQ(notatie_problemen(*s), c.verwacht) << c.uitleg;
  }
}

// The faultless entry that the cases below edit one place at a time. Its parts depend on each
// other: the position in fens has the pawns d4 and d5 that the skeleton asks for, and the one in
// tegen_fens, the starting position, does not. The edits search for literal pieces of this text,
// so changing its spacing or order can break them.
constexpr std::string_view kEntry = R"(id = "proef"
naam = "Proef"

[pionnen.wit]
aanwezig = ["d4"]

[pionnen.zwart]
aanwezig = ["d5"]

[[plannen.wit]]
naam = "Plan"
uitleg = "Met c4 valt wit d5 aan."
hefbomen = ["c4", "cxd5"]
stukroutes = ["Pb1-d2-f3", "Ld3xh7", "Pe5"]
velden = ["e5"]

[[plannen.zwart]]
naam = "Tegenplan"

[stukken.wit]
sterk = [{ stuk = "P", velden = ["e5"], uitleg = "Steunpunt." }]
zwak = [{ stuk = "pion", velden = ["c3"], uitleg = "Achterblijver." }]

[eindspel]
overwegingen = ["een", "twee", "drie", "vier"]

[[openingen]]
eco = "D00"
naam = "Damepionspel"

[[overgangen]]
naar = "carlsbad"
via = "c4"
uitleg = "Ruilt op d5."

[voorbeelden]
fens = ["rnbqkbnr/ppp1pppp/8/3p4/3P4/8/PPP1PPPP/RNBQKBNR w KQkq - 0 2"]
tegen_fens = ["rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"]

[[voorbeeldpartijen]]
spelers = "Een – Twee"
jaar = 1950
)";

// Checks one entry without tabiyas. The file name is a parameter because it is itself checked
// against the id.
std::vector<std::string> check_entry(const std::string& bestand, const std::string& tekst) {
  const std::array<EmbeddedFile, 1> files = {{{bestand, tekst}}};
  return teksten(controleer_inhoud(files, {}));
}

// The entry's overgang names "carlsbad", which is not among the files passed in, and still gives
// no finding. Known structures are therefore not limited to the set being checked.
TEST(ContentCheck, AValidEntryPasses) { EXPECT_EQ(check_entry("proef.toml", std::string(kEntry)), std::vector<std::string>{}); }

TEST(ContentCheck, EachFaultOfAnEntryIsNamed) {
  struct Case {
    std::string_view oud, nieuw, verwacht;
  };
  // The first case keeps a string_view into this string, so it has to live until the loop is done.
  const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  // Where a short text occurs more than once, oud is stretched to reach the right one: the e5 of
  // White's plan is found through the [[plannen.zwart]] header behind it, because other lists hold
  // e5 too. In the third row the starting position is put among fens, where it fails the self-test
  // for lack of pawns on d4 and d5. In the row with the players only the dash changes, from an en
  // dash to a hyphen.
  const Case cases[] = {
      {start, "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", "beginstelling ontbreekt"},
      {"tegen_fens = [\"", "tegen_fens = [\"4k3/8/8/8/8/8/8/4K2P w - - 0 1\", \"", "kan voorkomen"},
      {"fens = [\"rnbqkbnr/ppp1pppp", "fens = [\"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\", \"rnbqkbnr/ppp1pppp",
       "zelftest fen"},
      {"\"Pb1-d2-f3\"", "\"Nb1-d2-f3\"", "stukroute 'Nb1-d2-f3'"},
      {"\"Pe5\"", "\"P-e5\"", "stukroute 'P-e5'"},
      {"hefbomen = [\"c4\"", "hefbomen = [\"c4-c5\"", "hefboom 'c4-c5'"},
      {"velden = [\"e5\"]\n\n[[plannen.zwart]]", "velden = [\"e9\"]\n\n[[plannen.zwart]]", "veld 'e9'"},
      {"stuk = \"P\"", "stuk = \"N\"", "stuk 'N'"},
      {"velden = [\"c3\"]", "velden = [\"C3\"]", "veld 'C3'"},
      {"naar = \"carlsbad\"", "naar = \"bestaat-niet\"", "geen bekende structuur"},
      {"via = \"c4\"", "via = \"\"", "zonder via of uitleg"},
      {"eco = \"D00\"", "eco = \"D0\"", "geen ECO-code"},
      {"naam = \"Damepionspel\"", "naam = \"\"", "geen ECO-code met naam"},
      {"Een – Twee", "Een - Twee", "spelers niet als"},
      {"jaar = 1950\n", "", "zonder jaar"},
      {"\"drie\", \"vier\"", "\"drie\"", "vier of vijf eindspelnotities"},
      {"[[plannen.zwart]]\nnaam = \"Tegenplan\"", "", "plannen voor beide kanten"},
      {"naam = \"Proef\"", "naam = \"Proef\"\nstatus = \"concept\"", "concept hoort nog geen inhoud"},
      {"valt wit d5 aan", "valt wits pion d5 aan", "'wits' wordt bij spiegelen niet omgezet"},
      {"tegen_fens = [\"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\"]", "", "waarschuwing: geen tegen-voorbeelden"},
      {"naam = \"Proef\"", "naam = \"Proef", "leest niet"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> p = check_entry("proef.toml", met(std::string(kEntry), c.oud, c.nieuw));
    // Only the presence of the expected text is asked for, since one edit may cause further
    // findings.
    EXPECT_TRUE(bevat(p, c.verwacht)) << c.verwacht << " not among:\n" << ::testing::PrintToString(p);
  }
  // The text is unchanged here, so the finding comes from the name alone: id "proef" asks for
  // "proef.toml".
  EXPECT_TRUE(bevat(check_entry("anders.toml", std::string(kEntry)), "bestandsnaam hoort 'proef.toml'"));
}

TEST(ContentCheck, ALeverIsAMoveOfAPawnTheSkeletonHas) {
  // A plan's levers are its own side's pawn moves, a reaction's the other
  // side's; a file the skeleton empties for certain has no pawn to make one.
  const std::string reactie =
      "velden = [\"e5\"]\n\n[[plannen.wit.reacties]]\nnaam = \"Antwoord\"\nhefbomen = [\"exd4\", \"c5\"]\n\n[[plannen.zwart]]";
  struct Case {
    std::vector<std::pair<std::string, std::string>> wijzigingen;
    std::vector<std::string> verwacht;  // the lever findings, in order
  };
  // The letter a lever starts with gives the file of the pawn that makes it, so both c4 and cxd5
  // need a c-pawn. With White's c-file empty, both are reported, in the order of the plan. In the
  // last case the reaction to White's plan is Black's: exd4 is reported because Black's e-file is
  // empty, while c5 is not, as nothing empties Black's c-file.
  const Case cases[] = {
      {{{"aanwezig = [\"d4\"]", "aanwezig = [\"d4\"]\nafwezig_lijnen = [\"c\"]"}},
       {"plannen.wit 'Plan': hefboom 'c4' vraagt een c-pion, die wit in deze structuur niet heeft",
        "plannen.wit 'Plan': hefboom 'cxd5' vraagt een c-pion, die wit in deze structuur niet heeft"}},
      // Black's empty c-file says nothing about White's levers.
      {{{"aanwezig = [\"d5\"]", "aanwezig = [\"d5\"]\nafwezig_lijnen = [\"c\"]"}}, {}},
      // Some file of b and c empty: no file is empty for certain.
      {{{"aanwezig = [\"d4\"]", "aanwezig = [\"d4\"]\nafwezig_lijnen = [\"b|c\"]"}}, {}},
      {{{"aanwezig = [\"d5\"]", "aanwezig = [\"d5\"]\nafwezig_lijnen = [\"e\"]"}, {"velden = [\"e5\"]\n\n[[plannen.zwart]]", reactie}},
       {"plannen.wit (reactie) 'Antwoord': hefboom 'exd4' vraagt een e-pion, die zwart in deze structuur niet heeft"}},
  };
  for (const Case& c : cases) {
    std::string tekst(kEntry);
    // The edits build on each other, so a later one searches the text that the earlier ones left.
    for (const auto& [oud, nieuw] : c.wijzigingen) tekst = met(tekst, oud, nieuw);
    std::vector<std::string> hefbomen;
    // Findings on other subjects are dropped, so the comparison below is exact for levers: none
    // missing, none extra, and in order.
    for (const std::string& p : check_entry("proef.toml", tekst))
      if (p.find("hefboom") != std::string::npos) hefbomen.push_back(p);
    std::vector<std::string> verwacht;
    for (const std::string& v : c.verwacht) verwacht.push_back("proef.toml: " + v);
    EXPECT_EQ(hefbomen, verwacht) << tekst;
  }
}

TEST(ContentCheck, TwoEntriesWithOneIdAreRefused) {
  const std::string tekst(kEntry);
  // Both files carry the name that fits the id, so the name rule holds for each and the shared id
  // is what remains to be found.
  const std::array<EmbeddedFile, 2> files = {{{"proef.toml", tekst}, {"proef.toml", tekst}}};
  EXPECT_TRUE(bevat(teksten(controleer_inhoud(files, {})), "dubbele id 'proef'"));
}

// The faultless tabiya file for the cases below. Each fen is the position after its zetten: the
// first line has seven plies, so Black is to move on move 4, which is why its continuation is
// written "4...". The first tabiya has a structure and a continuation and the second has neither,
// so the totals can tell them apart.
constexpr std::string_view kTabiyas = R"(opening = "Proef"
eco = "B10–B19"

[[tabiyas]]
id = "t-een"
naam = "Een"
type = "hoofdlijn"
eco = "B15"
zetten = "1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4"
fen = "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4"
structuur = "carlsbad"
uitleg = "Uitleg."

[[tabiyas.vervolgen]]
zet = "4...Lf5"
naam = "Klassiek"
uitleg = "Loper buiten de keten."

[[tabiyas]]
id = "t-twee"
naam = "Twee"
type = "splitsing"
eco = "B12"
zetten = "1.e4 c6 2.d4 d5 3.e5"
fen = "rnbqkbnr/pp2pppp/2p5/3pP3/3P4/8/PPP2PPP/RNBQKBNR b KQkq - 0 3"
uitleg = "Uitleg."
)";

// The counterpart of check_entry: one tabiya file and no structure files.
std::vector<std::string> check_tabiyas(const std::string& tekst) {
  const std::array<EmbeddedFile, 1> files = {{{"proef.toml", tekst}}};
  return teksten(controleer_inhoud({}, files));
}

TEST(ContentCheck, ValidTabiyasPass) {
  EXPECT_EQ(check_tabiyas(std::string(kTabiyas)), std::vector<std::string>{});
  const std::array<EmbeddedFile, 1> files = {{{"proef.toml", kTabiyas}}};
  // Tabiyas that have continuations and the continuations themselves are counted separately; here
  // both come to 1, from "t-een".
  const Totalen t = controleer_inhoud({}, files).totalen;
  EXPECT_EQ(t.tabiyas, 2);
  EXPECT_EQ(t.met_structuur, 1);
  EXPECT_EQ(t.met_vervolgen, 1);
  EXPECT_EQ(t.vervolgen, 1);
  EXPECT_EQ(t.types, (std::map<std::string, int>{{"hoofdlijn", 1}, {"splitsing", 1}}));
}

TEST(ContentCheck, EachFaultOfATabiyaIsNamed) {
  struct Case {
    std::string_view oud, nieuw, verwacht;
  };
  // "4.Lf5" has the right number but White's notation, and "5...Lf5" the right side but a wrong
  // number; both get the finding that names move 4. In "4.Pxe5" the six plies before it replay,
  // and the message gives the move in English letters. The en-passant row has a fen that fits its
  // moves, with f6 open to the pawn on e5, and is still reported for that field. The row after it
  // gives "t-twee" the moves and fen of "t-een" under its own id.
  const Case cases[] = {
      {"R1BQKBNR b KQkq - 0 4", "R1BQKBNR b KQkq - 0 5", "fen hoort 'rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4'"},
      {"zet = \"4...Lf5\"", "zet = \"4.Lf5\"", "de stelling staat op zet 4..."},
      {"zet = \"4...Lf5\"", "zet = \"5...Lf5\"", "staat op zet 4..."},
      {"zet = \"4...Lf5\"", "zet = \"4...Lb5\"", "geen legale zet"},
      {"zet = \"4...Lf5\"", "zet = \"Lf5\"", "geen zetnummer"},
      {"uitleg = \"Loper buiten de keten.\"", "", "zonder naam of uitleg"},
      {"structuur = \"carlsbad\"", "structuur = \"bestaat-niet\"", "geen bekende structuur"},
      {"type = \"hoofdlijn\"", "type = \"anders\"", "onbekend type 'anders'"},
      {"eco = \"B15\"", "eco = \"X15\"", "eco is geen ECO-code"},
      {"4.Pxe4\"", "4.Pxe5\"", "onspeelbare zet 'Nxe5' na 6 plies"},
      {"naam = \"Een\"\n", "", "'naam' ontbreekt"},
      {"id = \"t-twee\"", "id = \"t-een\"", "t-een: dubbele id"},
      {"id = \"t-twee\"", "id = \"T twee\"", "ongeldige id"},
      {"zetten = \"1.e4 c6 2.d4 d5 3.e5\"\nfen = \"rnbqkbnr/pp2pppp/2p5/3pP3/3P4/8/PPP2PPP/RNBQKBNR b KQkq - 0 3\"",
       "zetten = \"1.e4 d5 2.e5 f5\"\nfen = \"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3\"",
       "en-passantveld"},
      {"zetten = \"1.e4 c6 2.d4 d5 3.e5\"\nfen = \"rnbqkbnr/pp2pppp/2p5/3pP3/3P4/8/PPP2PPP/RNBQKBNR b KQkq - 0 3\"",
       "zetten = \"1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4\"\nfen = \"rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4\"",
       "zelfde stelling als 't-een'"},
      {"eco = \"B10–B19\"", "eco = \"B10–B19\"\n[[tabiyas]", "leest niet als TOML"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> p = check_tabiyas(met(std::string(kTabiyas), c.oud, c.nieuw));
    EXPECT_TRUE(bevat(p, c.verwacht)) << c.verwacht << " not among:\n" << ::testing::PrintToString(p);
  }
}

TEST(ContentCheck, ReachOfTabiyasOverTheirFirstPlies) {
  // The Caro-Kann advance line shows the chain at ply 5; the exchange line
  // on move 4 shows the Carlsbad structure only with the colours reversed.
  const std::string tabiyas = R"(opening = "Proef"
eco = "B10–B19"
[[tabiyas]]
id = "keten"
zetten = "1.e4 c6 2.d4 d5 3.e5 Lf5"
fen = "rn1qkbnr/pp2pppp/2p5/3pPb2/3P4/8/PPP2PPP/RNBQKBNR w KQkq - 1 4"
structuur = "caro-voorpostketen"
[[tabiyas]]
id = "afruil"
zetten = "1.e4 c6 2.d4 d5 3.exd5 cxd5 4.Ld3"
fen = "rnbqkbnr/pp2pppp/8/3p4/3P4/3B4/PPP2PPP/RNBQK1NR b KQkq - 1 4"
structuur = "franse-keten"
)";
  const std::array<EmbeddedFile, 1> files = {{{"proef.toml", tabiyas}}};
  // The built-in structures are passed along with these tabiyas because reach is found by
  // recognising structures in the positions of each line.
  const InhoudRapport r = controleer_inhoud(EMBEDDED, files);
  // ASSERT macros return without a value and cannot be used in a lambda that returns one. A
  // missing id therefore gives an empty list, and the ASSERT_EQ on its size stops the test before
  // an element is read.
  auto bereik = [&](std::string_view id) {
    auto it = std::find_if(r.bereikt_door.begin(), r.bereikt_door.end(), [&](const auto& p) { return p.first == id; });
    EXPECT_NE(it, r.bereikt_door.end());
    return it == r.bereikt_door.end() ? std::vector<Bereik>{} : it->second;
  };
  const std::vector<Bereik> keten = bereik("caro-voorpostketen");
  ASSERT_EQ(keten.size(), 1u);
  EXPECT_EQ(keten[0].tabiya, "keten");
  EXPECT_EQ(keten[0].ply, 5);
  const std::vector<Bereik> carlsbad = bereik("carlsbad");
  ASSERT_EQ(carlsbad.size(), 1u);
  EXPECT_EQ(carlsbad[0].tabiya, "afruil");
  // 3.exd5 is ply 5 and 3...cxd5 ply 6. Only after that recapture is Black's c-file empty as well
  // as White's e-file, the Carlsbad pawns with the colours exchanged.
  EXPECT_EQ(carlsbad[0].ply, 6);
  EXPECT_TRUE(carlsbad[0].gespiegeld);
  // There is one link for each tabiya that names a structure, in file order: "keten" first, then
  // "afruil".
  ASSERT_EQ(r.koppelingen.size(), 2u);
  ASSERT_TRUE(r.koppelingen[0].bereikt.has_value());
  EXPECT_EQ(r.koppelingen[0].bereikt->ply, 5);
  EXPECT_FALSE(r.koppelingen[1].bereikt.has_value());  // the exchange line never shows the French chain
}

TEST(LegaleStelling, Cases) {
  struct Case {
    std::string_view fen;
    bool legaal;
  };
  // The two rook positions differ only in the side to move, which alone decides whether the check
  // on e8 can stand. The nine-pawn row has eight pawns on the seventh rank and one on a6. Text
  // that is no FEN gives false as well, not an error.
  const Case cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", true},
      {"R3k3/8/8/8/8/8/8/4K3 b - - 0 1", true},    // Black to move, in check: it can be
      {"R3k3/8/8/8/8/8/8/4K3 w - - 0 1", false},   // Black in check with White to move: it cannot
      {"4k3/8/8/8/8/8/8/4K2P w - - 0 1", false},   // a pawn on the first rank
      {"4k2p/8/8/8/8/8/8/4K3 w - - 0 1", false},   // and on the last
      {"4k3/8/8/8/8/8/8/3KK3 w - - 0 1", false},   // two white kings
      {"4k3/pppppppp/p7/8/8/8/8/4K3 w - - 0 1", false},  // nine black pawns
      {"geen fen", false},
  };
  for (const Case& c : cases) EXPECT_EQ(legale_stelling(c.fen), c.legaal) << c.fen;
}

}  // namespace
}  // namespace tutor
