// The tabiya routes through dispatch: the final position of a move list,
// the save checks in their order, the file the save writes, the user's
// tabiyas overriding built-in ones in the catalogue and at a position, and
// delete.
#include <set>

#include <gtest/gtest.h>

#include "server/tutor_ops.h"
#include "tutor/tutor.h"
#include "tutor_fixture.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::put_file;
using testing::TutorFixture;

// Four white and three black half-moves lead here. The tests compare it as whole text, so the
// clocks count too: the last move captured, hence 0, and the move number is still 4 with Black to
// play.
const char* const kCaroFen = "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4";
// The en passant field stays "-" after the double step of the d-pawn, as no black pawn could
// capture on d3.
const char* const kD4Fen = "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1";

TEST(TabiyaFen, MoveListsInDutchOrEnglishNotation) {
  TutorFixture s;
  // The Dutch piece letters differ from the English ones: P is the knight, so 3.Pc3 is 3.Nc3,
  // while D is the queen and L the bishop.
  const json caro = s.ok("POST", "/api/tutor/tabiya_fen", json{{"zetten", "1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4"}});
  EXPECT_EQ(caro["fen"], kCaroFen);
  EXPECT_EQ(caro["plies"], 7);
  ASSERT_TRUE(caro["opening"].is_object());
  // Only the start of the code is checked. The Caro-Kann covers B10 to B19, so a catalogue that
  // names this line more or less precisely still passes.
  EXPECT_TRUE(caro["opening"]["eco"].get<std::string>().starts_with("B1"));
  // Each spelling must give the same position: English letters, annotation marks, and a no-break
  // space, tab or newline as separator. The "+" after Pxe4 is untrue, since that knight gives no
  // check, and is still accepted.
  for (const char* same : {"1. e4 c6 2. d4 d5 3. Nc3 dxe4 4. Nxe4", "1.e4! c6 2.d4 d5?! 3.Pc3 dxe4 4.Pxe4+",
                           "1.e4\u00a0c6\t2.d4 d5\n3.Pc3 dxe4 4.Pxe4"})
    EXPECT_EQ(s.ok("POST", "/api/tutor/tabiya_fen", json{{"zetten", same}})["fen"], kCaroFen) << same;
  // The pawn captures the rook on a8 and becomes a queen (D). Black's knights have left b8 and g8,
  // so the top rank reads Q1bqkb1r.
  const json promoted =
      s.ok("POST", "/api/tutor/tabiya_fen", json{{"zetten", "1.e4 d5 2.exd5 c6 3.dxc6 Pf6 4.cxb7 Pbd7 5.bxa8=D"}});
  EXPECT_TRUE(promoted["fen"].get<std::string>().starts_with("Q1bqkb1r/")) << promoted;
  EXPECT_EQ(s.ok("POST", "/api/tutor/tabiya_fen", json{{"zetten", "1.a3"}})["opening"].is_null(),
            false);  // 1.a3 has its catalogue name

  // Plies count from 0, so the first illegal move after 1.e4 e5 is ply 2. The message shows the
  // move after translation (Dh9 becomes Qh9). A list with nothing but move numbers gets its own
  // message.
  const std::pair<const char*, const char*> failures[] = {
      {"", "geen herkenbare zetten"},
      {"1. 2. 3...", "geen herkenbare zetten"},
      {"1.e5", "onspeelbare zet: illegal or ambiguous SAN at ply 0: e5"},
      {"1.e4 e5 1-0", "onspeelbare zet: illegal or ambiguous SAN at ply 2: -0"},
      {"1.e4 e5 2.Pf3 Pf6 3.Lc4 Lc5 4. 0-0", "onspeelbare zet: illegal or ambiguous SAN at ply 6: -0"},
      {"1.e4 e5 2.Dh9 Pc6", "onspeelbare zet: illegal or ambiguous SAN at ply 2: Qh9"},
  };
  for (const auto& [zetten, message] : failures)
    EXPECT_EQ(s.failure("POST", "/api/tutor/tabiya_fen", json{{"zetten", zetten}}), message) << zetten;
}

TEST(TabiyaSave, ChecksInOrderAndWritesNothingOnFailure) {
  TutorFixture s;
  const std::string unreadable = "id = = 1";
  // Each text passes the checks before the one it fails. "Hoofd" has a bad id and no moves, and
  // the id is reported, which fixes the order. The first message is taken from the TOML reader
  // itself, so its wording is not pinned here.
  const std::pair<std::string, std::string> cases[] = {
      {unreadable, tutor::toml_document_json(unreadable).error()},
      {"id = \"a\"\nzetten = \"1.e4\"\nx = nan\n", "geen geldige tabel"},
      {"zetten = \"1.e4\"", "id ontbreekt"},
      {"id = 5\nzetten = \"1.e4\"", "id ontbreekt"},
      {"id = \"  \"\nzetten = \"1.e4\"", "id ontbreekt"},
      {"id = \"Hoofd\"", "ongeldige id (gebruik a-z, 0-9, '-', '_')"},
      {"id = \"a b\"\nzetten = \"1.e4\"", "ongeldige id (gebruik a-z, 0-9, '-', '_')"},
      {"id = \"a\"", "zetten ontbreken"},
      {"id = \"a\"\nzetten = 3", "zetten ontbreken"},
      {"id = \"a\"\nzetten = \" \\n \"", "zetten ontbreken"},
      {"id = \"a\"\nzetten = \"1. 2.\"", "geen herkenbare zetten"},
      {"id = \"a\"\nzetten = \"1.e4 e5 2.Ke3\"", "onspeelbare zet: illegal or ambiguous SAN at ply 2: Ke3"},
  };
  for (const auto& [text, message] : cases) {
    // Guards the computed first entry: an empty expected message would make the comparison below
    // prove nothing.
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(s.failure("POST", "/api/tutor/tabiya_save", json{{"toml", text}}), message) << text;
  }
  // Not even the folder exists, so a refused save has to stop before it creates anything on disk.
  EXPECT_FALSE(fs::exists(s.tabiyas));
}

TEST(TabiyaSave, WritesTheWholeDocumentWithTheComputedPosition) {
  TutorFixture s;
  // The input is awkward on purpose: unsorted keys, an id with spaces around it, a fen that
  // contradicts the moves, and keys and a type the server has no use for.
  const std::string text = R"(zetten = "1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4"
id = "  mijn-caro "
fen = "8/8/8/8/8/8/8/8 w - - 0 1"
naam = "Mijn Caro"
type = "eigen-soort"
eco = "B15"
extra = { b = 2, a = 1 }
getal = 7

[[vervolgen]]
zet = "4...Lf5"
naam = "Klassiek"

[[vervolgen]]
zet = "4...Pd7"
uitleg = "Karpov"
)";
  // The id is trimmed for the answer and the file name, and the fen comes from the moves, not from
  // the empty board in the text.
  EXPECT_EQ(s.ok("POST", "/api/tutor/tabiya_save", json{{"toml", text}}),
            (json{{"fen", kCaroFen}, {"id", "mijn-caro"}, {"ok", true}, {"opgeslagen", "mijn-caro.toml"}}));
  const auto written = testing::file_text(s.tabiyas / "mijn-caro.toml");
  ASSERT_TRUE(written);
  // Only fen may differ from the input. The id therefore keeps its surrounding spaces inside the
  // file, and unknown keys survive. This comparison does not see key order, so the loop below
  // checks that on the raw text.
  json expected = tutor::toml_document_json(text).value();
  expected["fen"] = kCaroFen;
  EXPECT_EQ(tutor::toml_document_json(*written).value(), expected) << *written;
  // Keys ascending, plain values before the tables and arrays of tables.
  std::size_t last = 0;
  for (const char* key : {"eco =", "extra =", "fen =", "getal =", "id =", "naam =", "type =", "zetten =",
                          "[[vervolgen]]"}) {
    // The first hit counts: "naam =" also occurs inside vervolgen, but the top-level one must come
    // earlier.
    const std::size_t at = written->find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key << " in\n" << *written;
    last = at;
  }
  EXPECT_EQ(fs::directory_iterator(s.tabiyas)->path().filename(), "mijn-caro.toml");
}

TEST(Tabiyas, UserTabiyasOverrideBuiltInOnesByIdEverywhere) {
  TutorFixture s;
  // No user files: the nine built-in files, without the user group or `bron`.
  const json plain = s.ok("GET", "/api/tabiyas");
  // An assertion, because the indexing further down relies on this size.
  ASSERT_EQ(plain.size(), 9u);
  std::size_t total = 0;
  for (const json& file : plain) {
    EXPECT_FALSE(file.contains("bron"));
    total += file["tabiyas"].size();
  }
  // Adding or removing a built-in tabiya changes this total, and the test has to follow.
  EXPECT_EQ(total, 88u);
  EXPECT_EQ(plain[0]["bestand"], "caro-kann.toml");

  // A user tabiya with a built-in id hides it, also where its moves differ.
  s.ok("POST", "/api/tutor/tabiya_save", json{{"toml", "id = \"caro-hoofdsplitsing\"\nzetten = \"1.d4\"\n"}});
  const json with_own = s.ok("GET", "/api/tabiyas");
  ASSERT_EQ(with_own.size(), 10u);
  // The Caro-Kann file has six tabiyas, and hiding one leaves five. The user group comes last, at
  // index 9.
  EXPECT_EQ(with_own[0]["tabiyas"].size(), 5u);
  for (const json& t : with_own[0]["tabiyas"]) EXPECT_NE(t["id"], "caro-hoofdsplitsing");
  EXPECT_EQ(with_own[9], (json{{"bestand", "(eigen)"},
                               {"bron", "eigen"},
                               {"eco", ""},
                               {"opening", "Eigen tabiya's"},
                               {"tabiyas", json::array({json{{"bestand", "caro-hoofdsplitsing.toml"},
                                                             {"bron", "eigen"},
                                                             {"fen", kD4Fen},
                                                             {"id", "caro-hoofdsplitsing"},
                                                             {"zetten", "1.d4"}}})}}));
  // The user's version stands at another position, yet it hides the built-in one here as well:
  // hiding goes by id, not by position.
  EXPECT_EQ(s.ok("POST", "/api/tutor/classify", json{{"fen", kCaroFen}})["tabiyas"], json::array());
  // The clocks are 5 and 9 where the saved position has 0 and 1, so a match must ignore them.
  const json at_d4 = s.ok("POST", "/api/tutor/classify", json{{"fen", "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 5 9"}});
  ASSERT_EQ(at_d4["tabiyas"].size(), 1u);
  EXPECT_EQ(at_d4["tabiyas"][0]["bron"], "eigen");

  // Delete brings the built-in one back; a second delete finds no file.
  EXPECT_EQ(s.ok("POST", "/api/tutor/tabiya_delete", json{{"id", "caro-hoofdsplitsing"}}), (json{{"ok", true}}));
  EXPECT_EQ(s.failure("POST", "/api/tutor/tabiya_delete", json{{"id", "caro-hoofdsplitsing"}}),
            "geen eigen tabiya 'caro-hoofdsplitsing'");
  // The whole catalogue equals the first answer again, so the emptied user group has to disappear
  // too.
  EXPECT_EQ(s.ok("GET", "/api/tabiyas"), plain);
  // Other move clocks, same position: the built-in one again.
  const json back = s.ok("POST", "/api/tutor/classify",
                         json{{"fen", "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 12 40"}});
  ASSERT_EQ(back["tabiyas"].size(), 1u);
  EXPECT_EQ(back["tabiyas"][0]["bestand"], "caro-kann.toml");
  EXPECT_EQ(back["tabiyas"][0]["opening"], "Caro-Kann");
}

TEST(Tabiyas, HandWrittenUserFiles) {
  TutorFixture s;
  // Every Caro-Kann tabiya replaced: that file leaves the list.
  const char* caro_ids[] = {"caro-hoofdsplitsing", "caro-klassiek-tabiya", "caro-voorpost-splitsing",
                            "panov-aanval",        "caro-afruil",          "fantasy-variant"};
  // Written straight to disk, these files skip the checks of the save route and have neither moves
  // nor a position. The id alone is enough to hide a built-in tabiya.
  for (const char* id : caro_ids) put_file(s.tabiyas / (std::string(id) + ".toml"), std::string("id = \"") + id + "\"\n");
  put_file(s.tabiyas / "anders.toml", std::string("id = \"x-y\"\nfen = \"") + kD4Fen + "\"\n");
  put_file(s.tabiyas / "zz.toml", std::string("id = \"x-y\"\nfen = \"") + kD4Fen + "\"\n");
  // A numeric id is still listed. The next four files are left out: broken TOML, an upper-case
  // extension, a name that is only ".toml", and an id that is not valid UTF-8.
  put_file(s.tabiyas / "getal.toml", "id = 5\nfen = \"x\"\n");
  put_file(s.tabiyas / "kapot.toml", "id = = 3");
  put_file(s.tabiyas / "GROOT.TOML", "id = \"groot\"\n");
  put_file(s.tabiyas / ".toml", "id = \"punt\"\n");
  put_file(s.tabiyas / "n.toml", "id = \"\xff\"\n");

  const json list = s.ok("GET", "/api/tabiyas");
  ASSERT_EQ(list.size(), 9u);  // eight built-in files and the user group
  EXPECT_EQ(list[0]["bestand"], "damegambiet.toml");
  std::vector<std::string> files;
  for (const json& t : list[8]["tabiyas"]) files.push_back(t["bestand"]);
  // Sorted by file name, with both files that share the id x-y kept.
  EXPECT_EQ(files, (std::vector<std::string>{"anders.toml", "caro-afruil.toml", "caro-hoofdsplitsing.toml",
                                             "caro-klassiek-tabiya.toml", "caro-voorpost-splitsing.toml",
                                             "fantasy-variant.toml", "getal.toml", "panov-aanval.toml", "zz.toml"}));
  // Both files with one id match at their position, after the built-in hits;
  // the one without a position never matches.
  const std::vector<json> at_d4 = tabiya_match_all(*s.state, kD4Fen);
  ASSERT_EQ(at_d4.size(), 2u);
  EXPECT_EQ(at_d4[0]["bestand"], "anders.toml");
  EXPECT_EQ(at_d4[1]["bestand"], "zz.toml");
  // The file name decides what can be deleted.
  EXPECT_EQ(s.failure("POST", "/api/tutor/tabiya_delete", json{{"id", "x-y"}}), "geen eigen tabiya 'x-y'");
  // The files without a fen must not match an empty query, nor may unreadable text match anything.
  EXPECT_TRUE(tabiya_match_all(*s.state, "").empty());
  EXPECT_TRUE(tabiya_match_all(*s.state, "geen fen").empty());
}

}  // namespace
}  // namespace server
