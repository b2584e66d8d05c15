// The structure routes through dispatch: the merge of the user's folder with
// the built-in catalogue, the list rows, reading, checking, saving and
// deleting entries, classification, the refusal of ids that would leave the
// folder, and a save whose write fails leaving the old file whole.
#include <signal.h>
#include <sys/resource.h>

#include <set>

#include <gtest/gtest.h>

#include "server/tutor_ops.h"
#include "tutor/tutor.h"
#include "tutor_fixture.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::entry_toml;
using testing::EnvVar;
using testing::json;
using testing::put_file;
using testing::TutorFixture;

const char* const kD4D5 = "rnbqkbnr/ppp1pppp/8/3p4/3P4/8/PPP1PPPP/RNBQKBNR w KQkq - 0 2";

std::set<std::string> keys_of(const json& o) {
  std::set<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.insert(it.key());
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

TEST(TutorCatalogue, UserFilesComeFirstAndTheFirstTextWithAnIdWins) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
    std::size_t size;
    std::string first_id;
    std::vector<std::pair<std::string, std::optional<std::string>>> naam_of;  // nullopt: absent
  };
  const std::string builtin_carlsbad = tutor::Catalogus::from_texts(tutor::EMBEDDED).get("carlsbad")->naam;
  const Case cases[] = {
      {"no user folder", {}, 35, "afruil-spaans", {{"carlsbad", builtin_carlsbad}}},
      {"a user entry replaces the built-in one and comes first",
       {{"carlsbad.toml", entry_toml("carlsbad", "Eigen")}},
       35,
       "carlsbad",
       {{"carlsbad", "Eigen"}}},
      {"the declared id counts, not the file name",
       {{"mijn.toml", entry_toml("eigen-x", "X")}},
       36,
       "eigen-x",
       {{"eigen-x", "X"}, {"mijn", std::nullopt}}},
      {"of two files with one id the first name wins",
       {{"b.toml", entry_toml("dubbel", "B")}, {"a.toml", entry_toml("dubbel", "A")}},
       36,
       "dubbel",
       {{"dubbel", "A"}}},
      {"a broken skeleton hides the built-in entry",
       {{"c.toml", entry_toml("carlsbad", "Kapot", "z9")}},
       34,
       "afruil-spaans",
       {{"carlsbad", std::nullopt}}},
      {"an unreadable text hides nothing",
       {{"c.toml", "id = \"carlsbad\"\n[pionnen.wit]\n"}},
       35,
       "afruil-spaans",
       {{"carlsbad", builtin_carlsbad}}},
      {"upper-case extension, sub-folder and non-UTF-8 files are ignored",
       {{"x.TOML", entry_toml("x-upper", "X")},
        {"sub/y.toml", entry_toml("y-sub", "Y")},
        {"n.toml", "id = \"n-bad\"\nnaam = \"\xff\"\n[pionnen.wit]\n[pionnen.zwart]\n"},
        {".toml", entry_toml("alleen-punt", "P")}},
       35,
       "afruil-spaans",
       {{"x-upper", std::nullopt}, {"y-sub", std::nullopt}, {"n-bad", std::nullopt}, {"alleen-punt", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TutorFixture s;
    for (const auto& [name, bytes] : c.files) put_file(s.structures / name, bytes);
    const tutor::Catalogus cat = tutor_catalogus(*s.state);
    ASSERT_EQ(cat.structuren().size(), c.size);
    EXPECT_EQ(cat.structuren().front().id, c.first_id);
    for (const auto& [id, naam] : c.naam_of) {
      const tutor::Structuur* e = cat.get(id);
      if (!naam) {
        EXPECT_EQ(e, nullptr) << id;
      } else {
        EXPECT_EQ(e ? e->naam : "(absent)", *naam) << id;
      }
    }
  }
}

TEST(TutorCatalogue, TheVariableNamesTheFolderAndCentralModeOnlyWhenNotEmpty) {
  TutorFixture s;
  put_file(s.structures / "a.toml", entry_toml("naast-db", "Naast"));
  store::testing::TempDir elsewhere;
  const fs::path central = elsewhere.file("centraal");
  put_file(central / "a.toml", entry_toml("centraal-x", "C"));
  {
    EnvVar empty("MAROLIN_STRUCTURES_DIR", "");
    const json list = s.ok("GET", "/api/tutor/structures");
    EXPECT_EQ(list["map"], s.structures.string());
    EXPECT_EQ(list["centraal_modus"], false);
    EXPECT_NE(tutor_catalogus(*s.state).get("naast-db"), nullptr);
  }
  EnvVar set("MAROLIN_STRUCTURES_DIR", central.string());
  const json list = s.ok("GET", "/api/tutor/structures");
  EXPECT_EQ(list["map"], central.string());
  EXPECT_EQ(list["centraal_modus"], true);
  EXPECT_NE(tutor_catalogus(*s.state).get("centraal-x"), nullptr);
  EXPECT_EQ(tutor_catalogus(*s.state).get("naast-db"), nullptr);
  // Saving in central mode writes straight into that folder.
  EXPECT_EQ(s.ok("POST", "/api/tutor/save", json{{"toml", entry_toml("nieuw", "N")}})["opgeslagen"],
            (central / "nieuw.toml").string());
}

TEST(TutorList, RowsCarryExactlyTheirKeys) {
  TutorFixture s;
  const json empty = s.ok("GET", "/api/tutor/structures");
  EXPECT_EQ(keys_of(empty), (std::set<std::string>{"centraal_modus", "map", "structuren"}));
  EXPECT_EQ(empty["map"], s.structures.string());
  ASSERT_EQ(empty["structuren"].size(), 35u);
  for (const json& row : empty["structuren"]) {
    EXPECT_EQ(row["bron"], "centraal");
    EXPECT_EQ(row["overschreven"], false);
    EXPECT_EQ(row["bestand"], row["id"].get<std::string>() + ".toml");
  }

  put_file(s.structures / "carlsbad.toml", entry_toml("carlsbad", "Eigen"));
  put_file(s.structures / "eigen.toml", entry_toml("eigen", "E"));
  put_file(s.structures / "a.toml.toml", "dit is geen toml");
  const json rows = s.ok("GET", "/api/tutor/structures")["structuren"];
  ASSERT_EQ(rows.size(), 38u);
  const std::set<std::string> central_keys{"bestand", "bron", "familie", "id", "naam", "overschreven", "status"};
  const std::set<std::string> user_keys{"bestand", "bron", "familie", "id", "naam", "overschrijft_centraal", "status"};
  for (std::size_t i = 0; i < 35; ++i) {
    EXPECT_EQ(keys_of(rows[i]), central_keys);
    EXPECT_EQ(rows[i]["overschreven"], rows[i]["id"] == "carlsbad");
  }
  // User rows follow in file-name order; the unreadable one names its file.
  EXPECT_EQ(keys_of(rows[35]), (std::set<std::string>{"bestand", "bron", "fout", "id", "naam"}));
  EXPECT_EQ(rows[35]["id"], "a");
  EXPECT_EQ(rows[35]["naam"], "a.toml.toml");
  EXPECT_EQ(rows[35]["bron"], "eigen");
  EXPECT_FALSE(rows[35]["fout"].get<std::string>().empty());
  EXPECT_EQ(keys_of(rows[36]), user_keys);
  EXPECT_EQ(rows[36]["overschrijft_centraal"], true);
  EXPECT_EQ(rows[36]["naam"], "Eigen");
  EXPECT_EQ(rows[37]["overschrijft_centraal"], false);

  // The broken file can still be opened as text.
  const json broken = s.ok("GET", "/api/tutor/structures/a");
  EXPECT_EQ(keys_of(broken), (std::set<std::string>{"bestand", "bron", "id", "toml"}));
  EXPECT_EQ(broken["toml"], "dit is geen toml");
}

TEST(TutorGet, UserEntriesWinAndUnknownIdsAreNamed) {
  TutorFixture s;
  const json central = s.ok("GET", "/api/tutor/structures/isolani");
  EXPECT_EQ(central["bron"], "centraal");
  EXPECT_EQ(central["bestand"], "isolani.toml");
  EXPECT_EQ(central["structuur"]["id"], "isolani");
  EXPECT_TRUE(central["toml"].get<std::string>().starts_with("id = \"isolani\""));

  const std::string text = "# eigen versie\n" + entry_toml("isolani", "Mijn isolani");
  put_file(s.structures / "z.toml", text);
  const json mine = s.ok("GET", "/api/tutor/structures/isolani");
  EXPECT_EQ(mine["bron"], "eigen");
  EXPECT_EQ(mine["bestand"], "z.toml");
  EXPECT_EQ(mine["toml"], text);
  EXPECT_EQ(mine["structuur"]["naam"], "Mijn isolani");

  EXPECT_EQ(s.failure("GET", "/api/tutor/structures/bestaat-niet"), "structuur 'bestaat-niet' niet gevonden");
  EXPECT_EQ(s.failure("GET", "/api/tutor/structures/"), "structuur '' niet gevonden");
}

TEST(TutorValidate, ReportsUnreadableAndUnsaveableTexts) {
  TutorFixture s;
  const json bad = s.ok("POST", "/api/tutor/validate", json{{"toml", "dit = = geen toml"}});
  EXPECT_EQ(keys_of(bad), (std::set<std::string>{"fouten", "ok", "voorbeelden", "waarschuwingen"}));
  EXPECT_EQ(bad["ok"], false);
  ASSERT_EQ(bad["fouten"].size(), 1u);
  EXPECT_TRUE(bad["fouten"][0].get<std::string>().starts_with("TOML-fout: "));

  const json good = s.ok("POST", "/api/tutor/validate", json{{"toml", entry_toml("goed", "Goed")}});
  EXPECT_EQ(keys_of(good),
            (std::set<std::string>{"fouten", "id", "naam", "ok", "structuur", "voorbeelden", "waarschuwingen"}));
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["structuur"]["id"], "goed");
}

TEST(TutorSave, WritesOnlySaveableTextsAsTheyStand) {
  TutorFixture s;
  // Not saveable: the report comes back unchanged and nothing is written.
  const json no_naam = s.ok("POST", "/api/tutor/save", json{{"toml", "id = \"x\"\n[pionnen.wit]\n[pionnen.zwart]\n"}});
  EXPECT_EQ(no_naam["ok"], false);
  ASSERT_EQ(no_naam["fouten"].size(), 1u);
  EXPECT_TRUE(no_naam["fouten"][0].get<std::string>().starts_with("TOML-fout: "));
  const json bad_square = s.ok("POST", "/api/tutor/save", json{{"toml", entry_toml("x", "X", "z9")}});
  EXPECT_EQ(bad_square["ok"], false);
  EXPECT_EQ(bad_square["fouten"], json::array({"structuur 'x': ongeldig veld 'z9' (verwacht bv. \"d4\" of \"e2|e3\")"}));
  EXPECT_EQ(bad_square["waarschuwingen"], json::array());
  EXPECT_EQ(bad_square["voorbeelden"], json::array());
  EXPECT_FALSE(no_naam.contains("opgeslagen"));
  EXPECT_FALSE(fs::exists(s.structures));

  // Saved: the text exactly as sent, comments kept; the list and the
  // classification see it at once.
  const std::string text = "# mijn carlsbad\n" + entry_toml("carlsbad", "Eigen Carlsbad");
  const json saved = s.ok("POST", "/api/tutor/save", json{{"toml", text}});
  EXPECT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["opgeslagen"], (s.structures / "carlsbad.toml").string());
  EXPECT_EQ(testing::file_text(s.structures / "carlsbad.toml"), text);
  const json rows = s.ok("GET", "/api/tutor/structures")["structuren"];
  EXPECT_EQ(rows.back()["overschrijft_centraal"], true);
  const json hits = s.ok("POST", "/api/tutor/classify", json{{"fen", kD4D5}})["structuren"];
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["id"], "carlsbad");
  EXPECT_EQ(hits[0]["naam"], "Eigen Carlsbad");

  // Deleting brings the built-in entry back; a second delete finds nothing.
  EXPECT_EQ(s.ok("POST", "/api/tutor/delete", json{{"id", "carlsbad"}}),
            (json{{"ok", true}, {"centraal_hersteld", true}}));
  EXPECT_EQ(s.failure("POST", "/api/tutor/delete", json{{"id", "carlsbad"}}), "geen eigen bestand voor 'carlsbad'");
  s.ok("POST", "/api/tutor/save", json{{"toml", entry_toml("alleen-eigen", "E")}});
  EXPECT_EQ(s.ok("POST", "/api/tutor/delete", json{{"id", "alleen-eigen"}})["centraal_hersteld"], false);
}

TEST(TutorSave, APreviousIdIsRemovedOnlyWhenValidAndDifferent) {
  struct Case {
    const char* what;
    std::optional<std::string> vorige;
    bool oud_stays;
  };
  const Case cases[] = {
      {"renamed", "oud", false},
      {"absent", std::nullopt, true},
      {"empty", "", true},
      {"equal to the new id", "nieuw", true},
      {"not a valid id", "Oud", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TutorFixture s;
    put_file(s.structures / "oud.toml", entry_toml("oud", "Oud"));
    put_file(s.structures / "Oud.toml", entry_toml("oud2", "Oud"));
    json body{{"toml", entry_toml("nieuw", "Nieuw")}};
    if (c.vorige) body["vorige_id"] = *c.vorige;
    EXPECT_EQ(s.ok("POST", "/api/tutor/save", body)["ok"], true);
    EXPECT_TRUE(fs::exists(s.structures / "nieuw.toml"));
    EXPECT_EQ(fs::exists(s.structures / "oud.toml"), c.oud_stays);
    EXPECT_TRUE(fs::exists(s.structures / "Oud.toml"));
  }
}

// Ids become file names: one that could leave the folder, or name another
// file, is refused by every route that takes one, and nothing outside the
// folders is touched.
TEST(TutorIds, IdsThatCouldLeaveTheFolderAreRefused) {
  TutorFixture s;
  fs::create_directories(s.structures / "a");
  fs::create_directories(s.tabiyas / "a");
  put_file(s.root / "x.toml", "buiten");
  put_file(s.structures / "a" / "b.toml", entry_toml("ab", "AB"));
  put_file(s.tabiyas / "a" / "b.toml", "id = \"ab\"");
  const auto before = testing::tree_of_root(s.root);
  for (const char* id : {"../x", "a/b", "A", "", "/tmp/x", "."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(s.failure("POST", "/api/tutor/delete", json{{"id", id}}), "ongeldige id");
    EXPECT_EQ(s.failure("POST", "/api/tutor/tabiya_delete", json{{"id", id}}), "ongeldige id");
    const json save = s.ok("POST", "/api/tutor/save", json{{"toml", entry_toml(id, "X")}, {"vorige_id", "../x"}});
    EXPECT_EQ(save["ok"], false);
    const std::string tabiya = std::string("id = \"") + id + "\"\nzetten = \"1.e4\"\n";
    EXPECT_EQ(s.failure("POST", "/api/tutor/tabiya_save", json{{"toml", tabiya}}),
              *id ? "ongeldige id (gebruik a-z, 0-9, '-', '_')" : "id ontbreekt");
  }
  // A valid save with a previous id that points outside removes nothing there.
  EXPECT_EQ(s.ok("POST", "/api/tutor/save", json{{"toml", entry_toml("goed", "G")}, {"vorige_id", "../x"}})["ok"], true);
  auto after = testing::tree_of_root(s.root);
  after.erase("chess.structures/goed.toml");
  EXPECT_EQ(after, before);
}

TEST(TutorClassify, HitsInCatalogueOrderWithTheirEntries) {
  TutorFixture s;
  const json start = s.ok("POST", "/api/tutor/classify", json{{"fen", testing::kStartFen}});
  EXPECT_EQ(start, (json{{"structuren", json::array()}, {"tabiyas", json::array()}}));

  const json isolani =
      s.ok("POST", "/api/tutor/classify", json{{"fen", "rnb1kb1r/pp3ppp/4pn2/3q4/3P4/5N2/PP2BPPP/RNBQK2R b KQkq - 0 7"}});
  bool found = false;
  for (const json& row : isolani["structuren"]) {
    EXPECT_EQ(keys_of(row), (std::set<std::string>{"gespiegeld", "id", "naam", "structuur"}));
    if (row["id"] != "isolani") continue;
    found = true;
    EXPECT_EQ(row["gespiegeld"], false);
    EXPECT_EQ(row["structuur"]["id"], "isolani");
    EXPECT_EQ(row["naam"], row["structuur"]["naam"]);
  }
  EXPECT_TRUE(found);
  const json mirrored = s.ok("POST", "/api/tutor/classify",
                             json{{"fen", "r1bqk1nr/pp3ppp/2n5/2bp4/8/2N2N2/PP2PPPP/R1BQKB1R w KQkq - 0 7"}});
  found = false;
  for (const json& row : mirrored["structuren"])
    if (row["id"] == "isolani") found = row["gespiegeld"] == true;
  EXPECT_TRUE(found);

  // The known tabiya at a position comes along.
  const json caro =
      s.ok("POST", "/api/tutor/classify", json{{"fen", "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4"}});
  ASSERT_EQ(caro["tabiyas"].size(), 1u);
  EXPECT_EQ(caro["tabiyas"][0]["id"], "caro-hoofdsplitsing");

  EXPECT_EQ(s.failure("POST", "/api/tutor/classify", json{{"fen", "geen fen"}}), "ongeldige FEN 'geen fen'");
}

TEST(TutorRoutes, TheFirstMissingRequiredFieldIsNamed) {
  TutorFixture s;
  const std::tuple<const char*, std::optional<json>, const char*> cases[] = {
      {"/api/tutor/save", std::nullopt, "toml"},
      {"/api/tutor/save", json{{"vorige_id", "x"}}, "toml"},
      {"/api/tutor/delete", json::object(), "id"},
      {"/api/tutor/delete", json{{"id", 5}}, "id"},
      {"/api/tutor/validate", json::array(), "toml"},
      {"/api/tutor/classify", json{{"fen", nullptr}}, "fen"},
      {"/api/tutor/tabiya_fen", json::object(), "zetten"},
      {"/api/tutor/tabiya_save", json{{"id", "x"}}, "toml"},
      {"/api/tutor/tabiya_delete", json{{"toml", "x"}}, "id"},
      {"/api/tutor/structure_coverage", json{{"eco", "B"}, {"limit", 5}}, "toml"},
      {"/api/tutor/tabiyas_for_structure", json{{"max_ply", 5}}, "toml"},
  };
  for (const auto& [path, body, field] : cases)
    EXPECT_EQ(s.failure("POST", path, body), std::string("veld ontbreekt: ") + field) << path;
}

// A save whose write fails part-way (here: the file size limit, with the
// signal that would end the process ignored) answers the error, leaves the
// old file as it was and no temporary file behind.
TEST(TutorSave, AFailedWriteLeavesTheOldFileWhole) {
  TutorFixture s;
  const std::string old_text = entry_toml("carlsbad", "Oud");
  ASSERT_EQ(s.ok("POST", "/api/tutor/save", json{{"toml", old_text}})["ok"], true);
  const std::string tabiya_old = "id = \"t\"\nzetten = \"1.e4\"\n";
  ASSERT_TRUE(s.call("POST", "/api/tutor/tabiya_save", json{{"toml", tabiya_old}}).has_value());
  const auto tabiya_before = testing::file_text(s.tabiyas / "t.toml");

  std::string long_text = entry_toml("carlsbad", "Nieuw");
  long_text += "beschrijving = \"" + std::string(4096, 'x') + "\"\n";
  const std::string long_tabiya = tabiya_old + "uitleg = \"" + std::string(4096, 'x') + "\"\n";

  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto structure = s.call("POST", "/api/tutor/save", json{{"toml", long_text}});
  auto tabiya = s.call("POST", "/api/tutor/tabiya_save", json{{"toml", long_tabiya}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(structure.has_value());
  EXPECT_EQ(structure.error(), std::error_code(EFBIG, std::system_category()).message());
  ASSERT_FALSE(tabiya.has_value());
  EXPECT_EQ(tabiya.error(), std::error_code(EFBIG, std::system_category()).message());
  EXPECT_EQ(testing::file_text(s.structures / "carlsbad.toml"), old_text);
  EXPECT_EQ(testing::file_text(s.tabiyas / "t.toml"), tabiya_before);
  EXPECT_EQ(names_in(s.structures), (std::set<std::string>{"carlsbad.toml"}));
  EXPECT_EQ(names_in(s.tabiyas), (std::set<std::string>{"t.toml"}));
}

}  // namespace
}  // namespace server
