// The database and book routes through dispatch: the catalogue, selecting,
// creating, renaming and deleting collections, emptying and archiving the
// main database, the export of a database as PGN, and books with their
// chapters.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "routes_fixture.h"
#include "server/json_views.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::GamesFixture;
using testing::json;

json databases(GamesFixture& s) { return s.ok("GET", "/api/databases"); }

// The create route cleans the name, makes the database and selects it. The answer carries the
// cleaned name, which is the one later requests need.
TEST(DatabaseRoutes, CreatingSelectingAndListing) {
  GamesFixture s;
  EXPECT_EQ(databases(s).dump(), R"({"active":"chess","databases":["chess"],"main":"chess"})");

  // The cleaned name becomes active.
  EXPECT_EQ(s.ok("POST", "/api/databases/create", json{{"name", " Mijn partijen! "}}), json({{"active", "Mijn_partijen_"}}));
  // Outer spaces are trimmed, and the inner space and the "!" each become an underscore. The file
  // carries the cleaned name.
  EXPECT_TRUE(fs::exists(s.collections / "Mijn_partijen_.zelk"));
  EXPECT_EQ(s.ok("POST", "/api/databases/create", json{{"name", "archief"}}), json({{"active", "archief"}}));
  // The list is in byte order, so the capital M comes before the small a.
  EXPECT_EQ(databases(s).dump(),
            R"({"active":"archief","databases":["Mijn_partijen_","archief","chess"],"main":"chess"})");
  // The statistics follow the active database: 0 games in the new collection, and 4 again once the
  // main database is selected.
  EXPECT_EQ(s.ok("GET", "/api/stats")["games"], 0);

  EXPECT_EQ(s.ok("POST", "/api/databases/select", json{{"name", "chess"}}), json({{"active", "chess"}}));
  EXPECT_EQ(s.ok("GET", "/api/stats")["games"], 4);

  // Names are cleaned before they are compared: "archief " meets "archief", and "Mijn partijen?"
  // becomes the existing "Mijn_partijen_". The row with 4000 letters is refused by length with a
  // message of its own. A name given as the number 3 counts as missing.
  struct Refusal {
    const char* path;
    std::optional<json> body;
    const char* message;
  } refusals[] = {
      {"/api/databases/select", json{{"name", "onbekend"}}, "database bestaat niet"},
      {"/api/databases/select", json::object(), "veld ontbreekt: name"},
      {"/api/databases/create", json{{"name", "archief"}}, "database bestaat al"},
      {"/api/databases/create", json{{"name", "archief "}}, "database bestaat al"},
      {"/api/databases/create", json{{"name", "chess"}}, "naam is gereserveerd"},
      {"/api/databases/create", json{{"name", " \t "}}, "ongeldige naam"},
      {"/api/databases/create", std::nullopt, "veld ontbreekt: name"},
      {"/api/databases/create", json{{"name", std::string(4000, 'a')}}, "naam is te lang: hoogstens 230 bytes"},
      {"/api/databases/rename", json{{"name", "archief"}, {"to", std::string(4000, 'a')}},
       "naam is te lang: hoogstens 230 bytes"},
      {"/api/databases/rename", json{{"name", "chess"}, {"to", "x"}}, "de referentie-database kan niet hernoemd worden"},
      {"/api/databases/rename", json{{"name", "archief"}}, "veld ontbreekt: to"},
      {"/api/databases/rename", json{{"name", "archief"}, {"to", "Mijn partijen?"}}, "doelnaam bestaat al"},
      {"/api/databases/rename", json{{"name", "weg"}, {"to", "x"}}, "database bestaat niet"},
      {"/api/databases/delete", json{{"name", "chess"}}, "de referentie-database kan niet verwijderd worden"},
      {"/api/databases/delete", json{{"name", "weg"}}, "database bestaat niet"},
      {"/api/databases/delete", json{{"name", 3}}, "veld ontbreekt: name"},
  };
  // The catalogue is compared once after the loop, so the rows must leave it unchanged for one
  // another too: later rows expect "archief" to exist still.
  for (const auto& r : refusals) {
    EXPECT_EQ(s.failure("POST", r.path, r.body), r.message) << r.path << " " << (r.body ? r.body->dump() : "");
  }
  // None of them changed the catalogue or the active database.
  EXPECT_EQ(databases(s).dump(),
            R"({"active":"chess","databases":["Mijn_partijen_","archief","chess"],"main":"chess"})");
}

TEST(DatabaseRoutes, RenamingAndDeletingCollections) {
  GamesFixture s;
  s.ok("POST", "/api/databases/create", json{{"name", "een"}});
  // The last one created is active, so the rename below hits the active collection and the first
  // delete a different one.
  s.ok("POST", "/api/databases/create", json{{"name", "twee"}});
  // The active collection renamed: the active name follows.
  EXPECT_EQ(s.ok("POST", "/api/databases/rename", json{{"name", "twee"}, {"to", "drie/vier"}}), json({{"name", "drie_vier"}}));
  EXPECT_EQ(databases(s)["active"], "drie_vier");
  // The file moves along with the name; a copy left behind could turn up as a collection again.
  EXPECT_FALSE(fs::exists(s.collections / "twee.zelk"));

  // Deleting another collection keeps the active one; deleting the active
  // one makes the main database active.
  EXPECT_EQ(s.ok("POST", "/api/databases/delete", json{{"name", "een"}}), json({{"active", "drie_vier"}}));
  EXPECT_EQ(s.ok("POST", "/api/databases/delete", json{{"name", "drie_vier"}}), json({{"active", "chess"}}));
  EXPECT_EQ(databases(s).dump(), R"({"active":"chess","databases":["chess"],"main":"chess"})");
  EXPECT_FALSE(fs::exists(s.collections / "een.zelk"));
  EXPECT_FALSE(fs::exists(s.collections / "drie_vier.zelk"));
}

TEST(DatabaseRoutes, EmptyingAndArchivingTheMainDatabase) {
  GamesFixture s;
  // Emptying replaces the content and not the database: the main file still exists afterwards and
  // the statistics can be read at once.
  EXPECT_EQ(s.ok("POST", "/api/databases/delete-main"), json({{"ok", true}}));
  EXPECT_EQ(s.ok("GET", "/api/stats")["games"], 0);
  EXPECT_TRUE(fs::exists(s.main));

  // The main database is empty by now, so it is filled again to give the archive something to
  // hold.
  store::testing::import_text(*s.state->db(), std::string(testing::kGamesPgn));
  const json archived = s.ok("POST", "/api/databases/archive-main");
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived["ok"], true);
  const fs::path file = archived["archived"].get<std::string>();
  EXPECT_EQ(file.parent_path(), s.root / "archive");
  // The test fixes the start of the file name and leaves the rest open.
  EXPECT_TRUE(file.filename().string().starts_with("chess-"));
  // The archive is opened as a database of its own to show that the 4 games went there, while the
  // main database answers with 0.
  EXPECT_EQ(store::Db::open_existing(file.string()).value()->stats()->games, 4u);
  EXPECT_EQ(s.ok("GET", "/api/stats")["games"], 0);
}

TEST(DatabaseRoutes, ExportGivesEveryGameOfADatabaseAsPgn) {
  GamesFixture s;
  // Creating through the route also makes "eigen" active, which the export without a name relies
  // on further down.
  s.ok("POST", "/api/databases/create", json{{"name", "eigen"}});
  // The manager's guard is a temporary that lives until the end of this statement, so the
  // catalogue stays locked during the import. The second game has no Result tag, and its export
  // shows "*".
  store::testing::import_text(*s.state->dbs.lock()->get("eigen").value(),
                              "[White \"A\"]\n[Black \"B\"]\n[Result \"1-0\"]\n\n1. e4 {goed} e5 2. Qh5 1-0\n\n"
                              "[White \"C\"]\n[Black \"D\"]\n\n1. d4 *\n");
  // Tags the games lack are written with question marks, so that each exported game has the full
  // set of seven. In the first game the comment separates the two moves, and Black's move gets its
  // number again: "1... e5".
  const std::string roster = "[Event \"?\"]\n[Site \"?\"]\n[Date \"????.??.??\"]\n[Round \"?\"]\n";
  const json exported = s.ok("GET", "/api/export?db=eigen");
  EXPECT_EQ(exported, json({{"file", "eigen.pgn"},
                            {"pgn", roster + "[White \"A\"]\n[Black \"B\"]\n[Result \"1-0\"]\n\n1. e4 {goed} 1... e5 2. Qh5 1-0\n\n" +
                                        roster + "[White \"C\"]\n[Black \"D\"]\n[Result \"*\"]\n\n1. d4 *\n"}}));
  // Without a name the active database; any name the catalogue knows.
  EXPECT_EQ(s.ok("GET", "/api/export"), exported);
  s.ok("POST", "/api/databases/select", json{{"name", "chess"}});
  // The file name follows the database that was exported, here the newly selected one.
  EXPECT_EQ(s.ok("GET", "/api/export")["file"], "chess.pgn");
  EXPECT_TRUE(s.ok("GET", "/api/export?db=chess")["pgn"].get<std::string>().find("[White \"Anand, Viswanathan\"]") !=
              std::string::npos);
  // Two different failures: this name is well formed but unknown, while the path-like one is
  // refused as a name.
  EXPECT_EQ(s.failure("GET", "/api/export?db=onbekend"), "database bestaat niet");
  EXPECT_EQ(s.failure("GET", "/api/export?db=../chess"), "ongeldige databasenaam");
}

// Header values an older file stored with a line break or another control
// character (the header edit refuses them now) go out as blanks, so that
// every tag stays one line: another program's reader, Debian's
// pgn-extract, reads the export of four games as four games, each tag with
// the value as written.
TEST(DatabaseRoutes, ExportedHeadersStayReadableToAnotherReader) {
  GamesFixture s;
  std::shared_ptr<store::Db> db = s.state->db();
  // Each control character becomes one blank, so "\r\n" gives two, and U+0085 gives one although
  // it takes two bytes in UTF-8. The Round literal is split because "\02" would be read as a
  // single octal escape. Its length is passed because a plain C string would end at the zero byte.
  struct Stored {
    uint32_t id;
    std::string core::GameMeta::*field;
    std::string value;
    std::string tag;  // the tag line pgn-extract writes back
  } stored[] = {
      {0, &core::GameMeta::white, "Carlsen,\nMagnus", "[White \"Carlsen, Magnus\"]"},
      {1, &core::GameMeta::event, "Norway\r\nChess", "[Event \"Norway  Chess\"]"},
      {2, &core::GameMeta::site, "Stavanger\tNO", "[Site \"Stavanger NO\"]"},
      {2, &core::GameMeta::opening, "Sicilian\x1b[0m", "[Opening \"Sicilian [0m\"]"},
      {3, &core::GameMeta::black, "Club\u0085", "[Black \"Club \"]"},
      {3, &core::GameMeta::round, std::string("1\0" "2", 3), "[Round \"1 2\"]"},
  };
  // The metadata is read again for each row. Games 2 and 3 occur twice, and the second update must
  // keep the field changed by the first.
  for (const Stored& v : stored) {
    core::GameMeta meta = db->game(v.id).value()->first;
    meta.*v.field = v.value;
    ASSERT_TRUE(db->update_meta(v.id, meta).value());
  }

  const std::string pgn = s.ok("GET", "/api/export")["pgn"].get<std::string>();
  test_support::TempDir dir;
  test_support::write_file(dir / "export.pgn", pgn);
  // The test needs pgn-extract at this path. Its messages go to a separate log, because the count
  // of games is read from there.
  const std::string command = fmt::format("/usr/games/pgn-extract -o '{}' '{}' 2> '{}'", dir.file("read.pgn"),
                                          dir.file("export.pgn"), dir.file("log.txt"));
  ASSERT_EQ(std::system(command.c_str()), 0) << test_support::read_file(dir / "log.txt");
  const std::string log = test_support::read_file(dir / "log.txt");
  // A header broken over two lines could make the reader lose or split a game, so the count is
  // checked apart from the tags.
  EXPECT_NE(log.find("4 games matched out of 4."), std::string::npos) << log << pgn;
  const std::string read = test_support::read_file(dir / "read.pgn");
  // The line break in the search text makes sure the tag ends there and nothing trails it.
  for (const Stored& v : stored) EXPECT_NE(read.find(v.tag + "\n"), std::string::npos) << v.tag << "\n" << read;
}

// A book: a database in the books folder, registered with its title.
void make_book(GamesFixture& s, const std::string& name, const std::string& title, const std::string& pgn) {
  // Goes through the manager because no route used here creates a book. The ASSERT lines leave
  // this helper but not the calling test, which would continue without the book.
  auto made = s.state->dbs.lock()->create_book(name, title);
  ASSERT_TRUE(made.has_value()) << made.error();
  // The tests use the name in paths and file names, so the name must come through create_book
  // unchanged.
  ASSERT_EQ(made->second, name);
  store::testing::import_text(*made->first, pgn);
}

TEST(BookRoutes, BooksAndTheirChapters) {
  GamesFixture s;
  // Title and name order differ on purpose: by name "Réti" comes before "ander" in byte order, by
  // title "Aanval" comes before "zetten". The list below follows the titles.
  make_book(s, "Réti", "zetten", "[White \"Hoofdstuk 1\"]\n[Result \"1-0\"]\n\n1. e4 1-0\n\n"
                                 "[White \"Hoofdstuk 2\"]\n[Result \"*\"]\n\n1. d4 *\n");
  make_book(s, "ander", "Aanval", "1. c4 *\n");
  s.ok("POST", "/api/databases/create", json{{"name", "verzameling"}});

  EXPECT_EQ(s.ok("GET", "/api/books").dump(),
            R"({"books":[{"name":"ander","title":"Aanval"},{"name":"Réti","title":"zetten"}]})");
  // Books are no databases of the catalogue, even when one is active.
  s.ok("POST", "/api/databases/select", json{{"name", "ander"}});
  // A book can be selected as the active database without appearing in the list, so a client
  // cannot expect to find the active name there.
  EXPECT_EQ(databases(s).dump(), R"({"active":"ander","databases":["chess","verzameling"],"main":"chess"})");

  // The page percent-encodes the name in the path.
  EXPECT_EQ(s.ok("GET", "/api/books/R%C3%A9ti/chapters").dump(),
            R"({"chapters":[{"id":0,"result":"1-0","title":"Hoofdstuk 1"},{"id":1,"result":"*","title":"Hoofdstuk 2"}]})");
  const json chapter = s.ok("GET", "/api/books/R%C3%A9ti/chapter/1");
  // The chapter route gives the same JSON as a game with that id. The two value() calls unwrap
  // first the result and then the optional game.
  EXPECT_EQ(chapter, game_to_json(*s.state->dbs.lock()->get("Réti").value(), 1).value().value());

  // The chapter list wants a book; one chapter reads from any database.
  EXPECT_EQ(s.failure("GET", "/api/books/verzameling/chapters"), "geen boek");
  EXPECT_EQ(s.failure("GET", "/api/books/chess/chapters"), "geen boek");
  EXPECT_EQ(s.ok("GET", "/api/books/chess/chapter/2")["meta"]["white"], "Anand, Viswanathan");
  // Chapter ids start at 0, so with two chapters 2 is the first that does not exist. The next two
  // requests already fail on the number, before a chapter is looked up.
  EXPECT_EQ(s.failure("GET", "/api/books/R%C3%A9ti/chapter/2"), "hoofdstuk niet gevonden");
  EXPECT_EQ(s.failure("GET", "/api/books/R%C3%A9ti/chapter/4294967296"), "number too large to fit in target type");
  EXPECT_EQ(s.failure("GET", "/api/books/R%C3%A9ti/chapter/een"), "invalid digit found in string");
  EXPECT_EQ(s.failure("GET", "/api/books/onbekend/chapter/0"), "database bestaat niet");
}

TEST(BookRoutes, AnIndexEntryWithoutItsFileIsNoListedBookButStillABook) {
  GamesFixture s;
  make_book(s, "los", "Los", "1. e4 *\n");
  // Removed by hand while the program was not running: a fresh state
  // finds the index entry but no file.
  s.state.reset();
  fs::remove(s.books / "los.zelk");
  s.state = make_app_state(s.open(), engine::EngineState{{}, s.root / "engines.json", std::nullopt},
                           s.root / "chess.nets", s.rt.executor());
  EXPECT_EQ(s.ok("GET", "/api/books"), json({{"books", json::array()}}));
  // The failure is not "geen boek": the index still names it as a book, and it is the database
  // that cannot be found.
  EXPECT_EQ(s.failure("GET", "/api/books/los/chapters"), "database bestaat niet");
}

TEST(BookRoutes, ABookListsAtMost5000Chapters) {
  GamesFixture s;
  std::string pgn;
  // Three games more than the limit, with titles H0 to H5002. The list stops after H4999 without a
  // failure.
  for (int i = 0; i < 5003; ++i) pgn += "[White \"H" + std::to_string(i) + "\"]\n\n1. e4 *\n\n";
  make_book(s, "groot", "Groot", pgn);
  const json chapters = s.ok("GET", "/api/books/groot/chapters")["chapters"];
  // Stops the test on a shorter list, since the checks below read index 4999.
  ASSERT_EQ(chapters.size(), 5000u);
  EXPECT_EQ(chapters[0]["id"], 0);
  EXPECT_EQ(chapters[4999]["id"], 4999);
  EXPECT_EQ(chapters[4999]["title"], "H4999");
}

TEST(BookRoutes, DeletingBooks) {
  GamesFixture s;
  make_book(s, "weg", "Weg", "1. e4 *\n");
  make_book(s, "actief", "Actief", "1. d4 *\n");
  // Created last and therefore active, so deleting the book "weg" must leave the active name
  // alone.
  s.ok("POST", "/api/databases/create", json{{"name", "verzameling"}});

  EXPECT_EQ(s.failure("POST", "/api/books/onbekend/delete"), "geen boek");
  // The book route refuses a collection even though a database of that name exists, and its file
  // stays in place.
  EXPECT_EQ(s.failure("POST", "/api/books/verzameling/delete"), "geen boek");
  EXPECT_TRUE(fs::exists(s.collections / "verzameling.zelk"));

  EXPECT_EQ(s.ok("POST", "/api/books/weg/delete"), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(s.books / "weg.zelk"));
  EXPECT_EQ(databases(s)["active"], "verzameling");

  // The active book deleted: the main database becomes active.
  s.ok("POST", "/api/databases/select", json{{"name", "actief"}});
  EXPECT_EQ(s.ok("POST", "/api/books/actief/delete"), json({{"ok", true}}));
  EXPECT_EQ(databases(s)["active"], "chess");
  // Both books are gone from the index as well as from the folder.
  EXPECT_EQ(s.ok("GET", "/api/books"), json({{"books", json::array()}}));
}

}  // namespace
}  // namespace server
