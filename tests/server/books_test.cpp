// Books and their index books.json: reading a broken or partial index,
// keeping a broken index aside instead of overwriting it, the file's exact
// form, title order, creation refusals, books and collections sharing a
// name, deletion, a reported write failure, and moving an old-style index
// into the books folder.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/db_manager.h"
#include "server/fields.h"
#include "server_fixture.h"
#include "store/db.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::Folder;

std::vector<std::string> titles(const DbManager& m) {
  std::vector<std::string> out;
  for (const Book& b : m.books()) out.push_back(b.title);
  return out;
}

TEST(Books, ABrokenIndexReadsAsEmptyAndIsKeptAsideOnTheNextWrite) {
  const char* broken[] = {"{niet json", R"({"a": 1})", R"(["a"])", ""};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    Folder f;
    DbManager m = f.open();
    write_file(f.books / "a.zelk", "");
    write_file(f.books / "books.json", text);
    EXPECT_TRUE(m.books().empty());
    EXPECT_FALSE(m.is_book("a"));
    EXPECT_EQ(m.path_for("a").value(), f.collections / "a.zelk");

    auto created = m.create_book("nieuw", "Nieuw boek");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(read_file(f.books / "books.json"), "{\n  \"nieuw\": \"Nieuw boek\"\n}");
    EXPECT_TRUE(fs::exists(f.books / "books.json.bak"));
    EXPECT_EQ(read_file(f.books / "books.json.bak"), text);
  }
}

TEST(Books, IndexIsWrittenPrettyWithTitlesAsGiven) {
  Folder f;
  DbManager m = f.open();
  ASSERT_TRUE(m.create_book("a", "  Titel \"één\"\t").has_value());
  ASSERT_TRUE(m.create_book("b b", "B").has_value());
  EXPECT_EQ(read_file(f.books / "books.json"), "{\n  \"a\": \"  Titel \\\"één\\\"\\t\",\n  \"b_b\": \"B\"\n}");
  ASSERT_TRUE(m.delete_db("a").has_value());
  ASSERT_TRUE(m.delete_db("b_b").has_value());
  EXPECT_EQ(read_file(f.books / "books.json"), "{}");
  EXPECT_FALSE(fs::exists(f.books / "a.zelk"));
  EXPECT_FALSE(fs::exists(f.books / "books.json.bak"));
}

TEST(Books, ListedByLowerCaseTitleStableAndOnlyWithTheirFile) {
  Folder f;
  DbManager m = f.open();
  ASSERT_TRUE(m.create_book("b1", "beta").has_value());
  ASSERT_TRUE(m.create_book("b2", "Alpha").has_value());
  ASSERT_TRUE(m.create_book("b3", "alpha").has_value());
  ASSERT_TRUE(m.create_book("b4", "Élan").has_value());
  EXPECT_EQ(titles(m), (std::vector<std::string>{"Alpha", "alpha", "beta", "Élan"}));

  // A book file removed by hand: not listed, still a book by name.
  fs::remove(f.books / "b1.zelk");
  EXPECT_EQ(titles(m), (std::vector<std::string>{"Alpha", "alpha", "Élan"}));
  EXPECT_TRUE(m.is_book("b1"));
}

TEST(Books, CreateRefusalsLeaveTheIndexAsItWas) {
  Folder f;
  DbManager m = f.open();
  ASSERT_TRUE(m.create_book("boek", "Een").has_value());
  const std::string before = read_file(f.books / "books.json");
  const std::pair<const char*, const char*> refusals[] = {
      {"boek", "boek bestaat al"}, {" ", "ongeldige naam"}, {"chess", "naam is gereserveerd"}};
  for (auto [name, message] : refusals) {
    auto r = m.create_book(name, "Twee");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), message) << name;
  }
  EXPECT_EQ(read_file(f.books / "books.json"), before);
  EXPECT_EQ(m.active_name(), "chess");
}

TEST(Books, ABookHidesACollectionOfTheSameName) {
  Folder f;
  {
    DbManager m = f.open();
    ASSERT_TRUE(m.create("x").has_value());
    auto book = m.create_book("x", "Boek x");
    ASSERT_TRUE(book.has_value()) << book.error();
    EXPECT_EQ(m.path_for("x").value(), f.books / "x.zelk");
    EXPECT_EQ(non_book_names(m, m.list()), std::vector<std::string>{"chess"});

    // The other way round: a collection created under a book's name.
    ASSERT_TRUE(m.create_book("y", "Boek y").has_value());
    auto collection = m.create("y");
    ASSERT_TRUE(collection.has_value()) << collection.error();
    EXPECT_TRUE(fs::exists(f.collections / "y.zelk"));
    EXPECT_EQ(m.path_for("y").value(), f.books / "y.zelk");
  }
  // Reopened, the name opens the book.
  DbManager m = f.open();
  pgn::MemorySource game("[White \"Hoofdstuk 1\"]\n\n1. d4 d5 *\n");
  ASSERT_TRUE(m.get("x").value()->import_batched(game, 10, nullptr).has_value());
  auto in_book = store::Db::open((f.collections / "x.zelk").string());
  ASSERT_TRUE(in_book.has_value());
  EXPECT_EQ((*in_book)->stats()->games, 0u);
}

TEST(Books, DeletingTheActiveBookFallsBackAndRenamingABookIsRefused) {
  Folder f;
  DbManager m = f.open();
  ASSERT_TRUE(m.create_book("boek", "Titel").has_value());
  ASSERT_TRUE(m.select("boek").has_value());
  EXPECT_EQ(m.active_name(), "boek");
  EXPECT_EQ(m.rename("boek", "ander").error(), "een boek kan niet hernoemd worden");
  EXPECT_TRUE(fs::exists(f.books / "boek.zelk"));

  auto active = m.delete_db("boek");
  ASSERT_TRUE(active.has_value()) << active.error();
  EXPECT_EQ(*active, "chess");
  EXPECT_FALSE(m.is_book("boek"));
  EXPECT_FALSE(fs::exists(f.books / "boek.zelk"));
}

// The index cannot be written (its name is taken by a folder that cannot
// be moved aside): the failure is reported, and the book that would not
// be registered leaves no file behind.
TEST(Books, AFailedIndexWriteIsReportedAndLeavesNoBookFile) {
  Folder f;
  DbManager m = f.open();
  write_file(f.books / "books.json" / "inhoud", "x");
  write_file(f.books / "books.json.bak" / "inhoud", "y");
  auto r = m.create_book("boek", "Titel");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("boekenindex schrijven mislukt: ")) << r.error();
  EXPECT_FALSE(fs::exists(f.books / "boek.zelk"));
  EXPECT_EQ(m.get("boek").error(), "database bestaat niet");
  EXPECT_EQ(read_file(f.books / "books.json.bak" / "inhoud"), "y");
}

TEST(Books, AnOldStyleIndexMovesIntoTheBooksFolderOnce) {
  Folder f;
  write_file(f.collections / "books.json", R"({"b1": "Een", "b2": "Twee", "../weg": "Drie"})");
  write_file(f.collections / "b1.zelk", "");
  write_file(f.root / "weg.zelk", "blijft");
  {
    DbManager m = f.open();
    EXPECT_TRUE(fs::exists(f.books / "b1.zelk"));
    EXPECT_FALSE(fs::exists(f.collections / "b1.zelk"));
    EXPECT_FALSE(fs::exists(f.collections / "books.json"));
    EXPECT_TRUE(m.is_book("b2"));
    EXPECT_EQ(read_file(f.root / "weg.zelk"), "blijft");
  }
  // A later legacy file is left alone: the books folder has its index.
  write_file(f.collections / "books.json", R"({"b3": "Drie"})");
  write_file(f.collections / "b3.zelk", "");
  DbManager m = f.open();
  EXPECT_TRUE(fs::exists(f.collections / "b3.zelk"));
  EXPECT_FALSE(m.is_book("b3"));
}

}  // namespace
}  // namespace server
