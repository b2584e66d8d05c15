// The database manager: names and paths, the collection catalogue, the
// main database's emptying, archiving and swaps, names that try to leave
// the manager's folders, and the refusal to empty or archive the main
// database while a job works on it.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/db_manager.h"
#include "server_fixture.h"
#include "store/db.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::Folder;

// A closed, valid database file at `p`.
void make_database(const fs::path& p) {
  // The handle goes out of scope when this helper returns, which leaves a closed file that a test
  // can hand over as an incoming database. ASSERT_TRUE only returns from the helper itself: the
  // calling test records the failure but runs on.
  auto db = store::Db::open(p.string());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
}

// Trimming comes before replacing: " Mijn partijen! " first loses its outer spaces, then the inner
// space and the "!" each become "_". Replacement goes character by character without merging runs,
// so "../x" gives three underscores. The no-break space counts as white space for the trim, so a
// name made of a tab and one comes out empty, which create later refuses as invalid.
TEST(DbNames, SanitizeTrimsAndReplacesEverythingButLettersDigitsDashAndUnderscore) {
  const std::pair<const char*, const char*> cases[] = {
      {" Mijn partijen! ", "Mijn_partijen_"},
      {"\t\u00a0", ""},
      {"", ""},
      {"één/twee", "één_twee"},
      {"Ωμέγα-1_2", "Ωμέγα-1_2"},
      {"a.b c", "a_b_c"},
      {"../x", "___x"},
      {"x\ty", "x_y"},
      {"²½", "²½"},  // numbers of other kinds stay
  };
  for (auto [in, out] : cases) EXPECT_EQ(sanitize_db_name(in), out) << in;
}

TEST(DbNames, FileNamesBesideTheMainFile) {
  EXPECT_EQ(db_name("/a/chess.zelk"), "chess");
  EXPECT_EQ(db_name("/a/mijn"), "mijn");
  // A path without a file name and a name that is not valid UTF-8 both fall back to "database".
  // The puzzle path has a fallback of its own: for "/a/" it uses the stem "chess", as the last
  // check shows.
  EXPECT_EQ(db_name("/a/"), "database");
  EXPECT_EQ(db_name(std::string("/a/\xff\xfe.zelk")), "database");
  EXPECT_EQ(puzzles_path_for("/a/chess.zelk"), fs::path("/a/chess-puzzles.zelk"));
  EXPECT_EQ(puzzles_path_for("/a/mijn"), fs::path("/a/mijn-puzzles.zelk"));
  EXPECT_EQ(puzzles_path_for("/a/"), fs::path("/a/chess-puzzles.zelk"));
}

TEST(DbNames, HomeBaseComesFromHomeWhenSet) {
  const char* saved = std::getenv("HOME");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // after the environment changes. Below, `saved` serves only to tell whether HOME was set at all.
  const std::string keep = saved ? saved : "";
  setenv("HOME", "/tmp/elders", 1);
  EXPECT_EQ(home_base(), fs::path("/tmp/elders"));
  // An empty HOME counts as no HOME: taken literally it would give an empty path, and files would
  // be placed relative to the working directory.
  setenv("HOME", "", 1);
  EXPECT_NE(home_base(), fs::path(""));  // the account's folder, or "."
  if (saved) setenv("HOME", keep.c_str(), 1);
  else unsetenv("HOME");
}

TEST(DbManager, MainPathWithoutExtension) {
  store::testing::TempDir dir;
  const fs::path main = dir.file("mijn");
  // Neither the name nor the books folder depends on an extension: "mijn" gives the name "mijn"
  // and the folder "mijn.books". The puzzle database still gets ".zelk", and opening the manager
  // creates that file.
  auto m = DbManager::open_main(main, dir.file("mijn.collections"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->main_name(), "mijn");
  EXPECT_EQ(m->books_dir(), fs::path(dir.file("mijn.books")));
  EXPECT_TRUE(fs::exists(dir.file("mijn-puzzles.zelk")));
  EXPECT_EQ(m->active_name(), "mijn");
}

TEST(DbManager, ListShowsTheMainDatabaseAndCollectionFilesOnly) {
  Folder f;
  DbManager m = f.open();
  EXPECT_EQ(m.list(), std::vector<std::string>{"chess"});  // no collections folder yet
  for (const char* name : {"d.zelk", "a.zelk", "B.ZELK", "c.zelk.part", "books.json", "chess.zelk"}) {
    write_file(f.collections / name, "");
  }
  // The list goes by file name, so the empty files "a" and "d" count. "B.ZELK" drops out because
  // the extension is compared with case, and "c.zelk.part" because its extension is ".part". A
  // file "chess.zelk" among the collections adds no second "chess", as that name belongs to the
  // main database.
  EXPECT_EQ(m.list(), (std::vector<std::string>{"a", "chess", "d"}));
}

TEST(DbManager, CreateCleansTheNameAndLeavesTheActiveDatabase) {
  Folder f;
  DbManager m = f.open();
  auto created = m.create(" Mijn partijen! ");
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, "Mijn_partijen_");
  EXPECT_TRUE(fs::exists(f.collections / "Mijn_partijen_.zelk"));
  // No ".new" file may remain beside the finished database once create has returned.
  EXPECT_FALSE(fs::exists(f.collections / "Mijn_partijen_.zelk.new"));
  EXPECT_EQ(m.active_name(), "chess");
  // Names sort by byte value, so the capital "M" comes before the small "c".
  EXPECT_EQ(m.list(), (std::vector<std::string>{"Mijn_partijen_", "chess"}));

  // The refusals judge the cleaned name, not the one typed: " chess " trims to the main database's
  // name, and "Mijn partijen!" becomes "Mijn_partijen_", which was created above.
  const std::pair<const char*, const char*> refusals[] = {
      {"   ", "ongeldige naam"},
      {" chess ", "naam is gereserveerd"},
      {"Mijn partijen!", "database bestaat al"},
  };
  for (auto [name, message] : refusals) {
    auto r = m.create(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), message) << name;
  }
}

// A name longer than the file system takes is refused in Dutch before
// anything is made, not even the collections or books folder, rather than
// with the system's "File name too long" halfway. The test folder's file
// system takes names of 255 bytes; the longest file made for a name is the
// store's hidden "." + name + ".zelk.new.new-<pid>-<n>", 25 bytes more.
TEST(DbManager, NamesTooLongForTheFileSystemAreRefusedBeforeAnythingIsMade) {
  Folder f;
  DbManager m = f.open();
  const std::string refusal = "naam is te lang: hoogstens 230 bytes";
  std::string accents;  // 2 bytes a letter
  for (int i = 0; i < 116; ++i) accents += "\u00e9";
  // The limit of 230 is what remains of 255 bytes after the 25 extra ones, and it counts bytes,
  // not letters. The 116 accented letters take 232 bytes and are refused; substr(4) drops two
  // whole letters, so 228 valid bytes remain and fit. The refused names must come first, since the
  // loop checks that no folder exists yet and the first name that fits creates one.
  const std::pair<std::string, bool> names[] = {
      {std::string(4000, 'a'), false}, {std::string(231, 'b'), false}, {accents, false},
      {std::string(230, 'c'), true},   {accents.substr(4), true},
  };
  for (const auto& [name, fits] : names) {
    SCOPED_TRACE(name.size());
    if (!fits) {
      EXPECT_EQ(m.create_book(name, "titel").error(), refusal);
      EXPECT_EQ(m.create(name).error(), refusal);
      EXPECT_FALSE(fs::exists(f.collections)) << "the refusal came after the folder was made";
      EXPECT_FALSE(fs::exists(f.books));
      continue;
    }
    auto created = m.create(name);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_TRUE(fs::exists(f.collections / (name + ".zelk")));
  }
  auto book = m.create_book(std::string(230, 'e'), "titel");
  ASSERT_TRUE(book.has_value()) << book.error();
  EXPECT_TRUE(fs::exists(f.books / (std::string(230, 'e') + ".zelk")));
  const std::string kept(230, 'c');
  // The source exists, made in the loop above, so the refusal can only come from the length of the
  // target, and the source file must stay where it was.
  EXPECT_EQ(m.rename(kept, std::string(4000, 'd')).error(), refusal);
  EXPECT_TRUE(fs::exists(f.collections / (kept + ".zelk")));
}

TEST(DbManager, GetOfAMissingNameCreatesNothing) {
  Folder f;
  DbManager m = f.open();
  auto r = m.get("nergens");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "database bestaat niet");
  EXPECT_FALSE(fs::exists(f.collections / "nergens.zelk"));
  // A select that fails must leave the active database as it was, so that the manager still has an
  // open one to work with.
  auto s = m.select("nergens");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(m.active_name(), "chess");
}

TEST(DbManager, DeleteFallsBackToTheMainDatabaseWhenTheActiveOneGoes) {
  Folder f;
  DbManager m = f.open();
  ASSERT_TRUE(m.create("a").has_value());
  ASSERT_TRUE(m.create("b").has_value());
  ASSERT_TRUE(m.select("a").has_value());
  // delete_db returns the name of the database that is active afterwards. Deleting "b" while "a"
  // is active returns "a"; deleting "a" itself switches to the main database and returns "chess".
  auto after_b = m.delete_db("b");
  ASSERT_TRUE(after_b.has_value()) << after_b.error();
  EXPECT_EQ(*after_b, "a");
  auto after_a = m.delete_db("a");
  ASSERT_TRUE(after_a.has_value()) << after_a.error();
  EXPECT_EQ(*after_a, "chess");
  // Falling back reuses the main database's open handle: the active one and the one found by name
  // are the same object.
  EXPECT_EQ(m.active().get(), m.get("chess")->get());
  EXPECT_FALSE(fs::exists(f.collections / "a.zelk"));
  EXPECT_EQ(m.delete_db("a").error(), "database bestaat niet");
  EXPECT_EQ(m.delete_db("chess").error(), "de referentie-database kan niet verwijderd worden");
}

TEST(DbManager, RenameKeepsTheActiveHandleUnderTheCleanName) {
  Folder f;
  DbManager m = f.open();
  ASSERT_TRUE(m.create("oud").has_value());
  ASSERT_TRUE(m.select("oud").has_value());
  // The address is noted to show that rename moves the file under an open handle instead of
  // closing and reopening it. Code that already holds this handle goes on working with the same
  // object.
  const store::Db* handle = m.active().get();
  auto renamed = m.rename("oud", "nieuw naam");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(*renamed, "nieuw_naam");
  EXPECT_EQ(m.active_name(), "nieuw_naam");
  EXPECT_EQ(m.active().get(), handle);
  EXPECT_EQ(m.get("nieuw_naam")->get(), handle);
  EXPECT_TRUE(fs::exists(f.collections / "nieuw_naam.zelk"));
  EXPECT_FALSE(fs::exists(f.collections / "oud.zelk"));

  ASSERT_TRUE(m.create("ander").has_value());
  // Renaming a database to its own name is refused like any other taken target. The new name is
  // cleaned and checked as in create, so a blank one and the main database's name are refused too.
  const std::tuple<const char*, const char*, const char*> refusals[] = {
      {"nieuw_naam", "nieuw_naam", "doelnaam bestaat al"},
      {"nieuw_naam", "ander", "doelnaam bestaat al"},
      {"nieuw_naam", " ", "ongeldige naam"},
      {"nieuw_naam", "chess", "naam is gereserveerd"},
      {"weg", "iets", "database bestaat niet"},
      {"chess", "iets", "de referentie-database kan niet hernoemd worden"},
  };
  for (auto [from, to, message] : refusals) {
    auto r = m.rename(from, to);
    ASSERT_FALSE(r.has_value()) << from << " -> " << to;
    EXPECT_EQ(r.error(), message) << from << " -> " << to;
  }
  EXPECT_TRUE(fs::exists(f.collections / "ander.zelk"));
}

// Names that would point outside the collections folder (or at another
// file than a database of its own) are refused by every operation that
// takes a name, and the files they point at stay untouched.
TEST(DbManager, NamesThatLeaveTheFolderAreRefused) {
  Folder f;
  DbManager m = f.open();
  write_file(f.root / "victim.zelk", "keep me");
  write_file(f.collections / "sub" / "x.zelk", "keep me");
  // The length 3 is given for "a\0b" because a string built from the bare literal would stop at
  // the zero byte and become the valid name "a". "sub/x" points at a file that really exists
  // inside the collections folder, so staying within the folder is not enough: a name may not hold
  // a separator at all.
  const std::string bad[] = {"../victim", "../../victim", f.root.string() + "/victim", "/", "..", ".",
                             std::string("a\0b", 3), "sub/x", "sub\\x", "../chess"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.get(name).error(), "ongeldige databasenaam");
    EXPECT_EQ(m.select(name).error(), "ongeldige databasenaam");
    EXPECT_EQ(m.delete_db(name).error(), "ongeldige databasenaam");
    // The target "ok" is a valid name, so the refusal is about the source. The check after the
    // loop that "ok.zelk" does not exist shows that nothing was moved.
    EXPECT_EQ(m.rename(name, "ok").error(), "ongeldige databasenaam");
    EXPECT_EQ(m.path_for(name).error(), "ongeldige databasenaam");
  }
  EXPECT_EQ(read_file(f.root / "victim.zelk"), "keep me");
  EXPECT_EQ(read_file(f.collections / "sub" / "x.zelk"), "keep me");
  EXPECT_TRUE(fs::exists(f.main));
  EXPECT_FALSE(fs::exists(f.collections / "ok.zelk"));
  EXPECT_EQ(m.active_name(), "chess");

  // A hand-edited books index cannot smuggle such a name in either.
  write_file(f.books / "books.json", R"({"../victim": "Gestolen", "../../victim": "Ook"})");
  // Such entries are dropped when the index is read, so they are not listed and the name check
  // still refuses them in delete_db and get.
  EXPECT_TRUE(m.books().empty());
  EXPECT_EQ(m.delete_db("../victim").error(), "ongeldige databasenaam");
  EXPECT_EQ(m.get("../victim").error(), "ongeldige databasenaam");
  EXPECT_EQ(read_file(f.root / "victim.zelk"), "keep me");
}

TEST(DbManager, DeleteMainReplacesTheFileWithAnEmptyActiveDatabase) {
  Folder f;
  DbManager m = f.open();
  // This copy keeps the old database open while the manager replaces it. It also makes the
  // comparison of addresses below sound, since a new object cannot take the address of one that is
  // still alive.
  std::shared_ptr<store::Db> old = m.active();
  {
    pgn::MemorySource games("[White \"a\"]\n\n1. e4 e5 *\n");
    ASSERT_TRUE(old->import_batched(games, 10, nullptr).has_value());
  }
  ASSERT_TRUE(m.delete_main().has_value());
  EXPECT_NE(m.active().get(), old.get());
  EXPECT_EQ(m.active()->stats()->games, 0u);
  EXPECT_EQ(old->stats()->games, 1u);  // the old holder keeps its (removed) file
}

TEST(DbManager, ArchiveMainMovesTheFileAndStartsAFreshOne) {
  Folder f;
  DbManager m = f.open();
  {
    pgn::MemorySource games("[White \"a\"]\n\n1. e4 e5 *\n");
    // The handle is used as a temporary and not kept, so that after archiving the manager's own
    // handle was the last one.
    ASSERT_TRUE(m.active()->import_batched(games, 10, nullptr).has_value());
  }
  auto archived = m.archive_main();
  ASSERT_TRUE(archived.has_value()) << archived.error();
  EXPECT_EQ(archived->parent_path(), f.root / "archive");
  EXPECT_TRUE(archived->filename().string().starts_with("chess-"));
  EXPECT_EQ(archived->extension(), ".zelk");
  EXPECT_TRUE(fs::exists(*archived));
  EXPECT_EQ(m.active_name(), "chess");
  EXPECT_EQ(m.active()->stats()->games, 0u);
  // Nobody holds the old handle any more: the archive opens with its game.
  auto kept = store::Db::open(archived->string());
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ((*kept)->stats()->games, 1u);
}

// Two archivings of one stem within one second must not replace each
// other: a taken name gets a counter.
TEST(DbManager, ArchivingNeverReplacesAnEarlierArchive) {
  Folder f;
  const fs::path file = f.root / "x.zelk";
  write_file(file, "newest");
  // The clock is read in whole seconds because archive names carry them. Names for now up to now +
  // 3 are all taken, so the call meets a taken one even if up to three seconds pass first. With
  // now at 1000, "x-1000.zelk" to "x-1003.zelk" exist and the file becomes "x-1000-1.zelk".
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::set<fs::path> earlier;
  for (uint64_t s = now; s <= now + 3; ++s) {
    const fs::path p = f.root / "archive" / ("x-" + std::to_string(s) + ".zelk");
    write_file(p, "earlier");
    earlier.insert(p);
  }
  auto archived = DbManager::archive_existing(file);
  ASSERT_TRUE(archived.has_value()) << archived.error();
  ASSERT_TRUE(archived->has_value());
  EXPECT_FALSE(earlier.contains(**archived));
  EXPECT_TRUE((*archived)->filename().string().ends_with("-1.zelk"));
  EXPECT_EQ(read_file(**archived), "newest");
  for (const fs::path& p : earlier) EXPECT_EQ(read_file(p), "earlier") << p;
  EXPECT_FALSE(fs::exists(file));

  // The file has moved away by now. A missing file is no error: the outer result succeeds and the
  // optional inside it is empty.
  auto nothing = DbManager::archive_existing(file);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

TEST(DbManager, SwapsArchiveTheOldFileAndTakeTheNewOne) {
  Folder f;
  DbManager m = f.open();
  const fs::path incoming_games = f.root / "chess.incoming";
  const fs::path incoming_puzzles = f.root / "chess-puzzles.incoming";
  make_database(incoming_games);
  make_database(incoming_puzzles);

  const store::Db* old_main = m.active().get();
  auto archived = m.replace_main(incoming_games);
  ASSERT_TRUE(archived.has_value()) << archived.error();
  ASSERT_TRUE(archived->has_value());
  EXPECT_TRUE(fs::exists(**archived));
  EXPECT_FALSE(fs::exists(incoming_games));
  EXPECT_NE(m.active().get(), old_main);
  // The swap must renew both ways to the main database, the active handle and the lookup by name;
  // otherwise one of them would still work on the archived file.
  EXPECT_EQ(m.get("chess")->get(), m.active().get());

  // With no puzzle file in place there is nothing to archive.
  fs::remove(puzzles_path_for(f.main));
  const store::Db* old_puzzles = m.puzzles().get();
  // The manager still holds the old puzzle handle, but archiving looks at the file on disk. With
  // that gone, the result is a success with an empty optional, and the incoming file takes the
  // place.
  auto none = m.replace_puzzles(incoming_puzzles);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(fs::exists(puzzles_path_for(f.main)));
  EXPECT_NE(m.puzzles().get(), old_puzzles);
  EXPECT_EQ(m.active_name(), "chess");
}

TEST(DbManager, TutorFoldersFollowTheEnvironmentUnlessEmpty) {
  Folder f;
  DbManager m = f.open();
  // The manager was opened before these changes and still follows them, so the environment is read
  // at each call. Empty, unset and invalid text all lead to the folder beside the main file.
  setenv("MAROLIN_TABIYAS_DIR", "", 1);
  unsetenv("MAROLIN_STRUCTURES_DIR");
  EXPECT_EQ(m.tabiyas_dir(), f.root / "chess.tabiyas");
  EXPECT_EQ(m.structures_dir(), f.root / "chess.structures");
  setenv("MAROLIN_TABIYAS_DIR", "/elders/tabiyas", 1);
  setenv("MAROLIN_STRUCTURES_DIR", "\xff", 1);  // not valid text
  EXPECT_EQ(m.tabiyas_dir(), fs::path("/elders/tabiyas"));
  EXPECT_EQ(m.structures_dir(), f.root / "chess.structures");
  // The environment belongs to the whole process, so the variables are removed again before other
  // tests run in it.
  unsetenv("MAROLIN_TABIYAS_DIR");
  unsetenv("MAROLIN_STRUCTURES_DIR");
}

TEST(DbManager, MainDatabaseInUseByAJobIsNeitherEmptiedNorArchived) {
  Folder f;
  DbManager m = f.open();
  ASSERT_TRUE(m.create("c").has_value());
  {
    // A job on a collection does not hold the main database.
    JobDb other = m.job_db(*m.get("c"));
    // `other` is still alive here: what counts is which database a job holds, not whether some job
    // is running.
    ASSERT_TRUE(m.delete_main().has_value());
  }
  // The address is taken only now, because the delete_main above has already replaced the main
  // database.
  const store::Db* main_db = m.active().get();
  // The optional lets the test end the job at a chosen moment: reset() destroys the JobDb, and
  // with it the hold on the main database.
  std::optional<JobDb> job = m.active_for_job();
  const std::string busy = "de referentie-database is in gebruik door een lopende taak";
  EXPECT_EQ(m.delete_main().error(), busy);
  EXPECT_EQ(m.archive_main().error(), busy);
  // Nothing moved: same file, same handle, nothing archived.
  EXPECT_EQ(m.active().get(), main_db);
  EXPECT_EQ(m.get("chess")->get(), main_db);
  EXPECT_FALSE(fs::exists(f.root / "archive"));

  // Two jobs on it: both must let go.
  std::optional<JobDb> second = m.active_for_job();
  // Holds are counted, not flagged. After the first reset one of two jobs remains and archiving is
  // still refused; only the second reset brings the count to zero.
  job.reset();
  EXPECT_EQ(m.archive_main().error(), busy);
  second.reset();
  auto archived = m.archive_main();
  ASSERT_TRUE(archived.has_value()) << archived.error();
  EXPECT_NE(m.active().get(), main_db);
}

// The state's accessors copy under `dbs`; the puzzle database is never the
// active collection.
TEST(AppStateAccessors, ActiveAndPuzzleDatabases) {
  testing::StateFixture s;
  EXPECT_EQ(s.state->db_open.view().to_json(), R"({"ready":true,"progress":null,"error":null})");
  EXPECT_EQ(s.state->active_name(), "chess");
  const std::shared_ptr<store::Db> main_db = s.state->db();
  const std::shared_ptr<store::Db> puzzles = s.state->puzzles_db();
  ASSERT_NE(puzzles, nullptr);
  EXPECT_NE(puzzles, main_db);
  {
    // The guard must end with this block, because the accessors called after it take the same
    // lock.
    auto dbs = s.state->dbs.lock();
    ASSERT_TRUE(dbs->create("c").has_value());
    ASSERT_TRUE(dbs->select("c").has_value());
    ASSERT_TRUE(dbs->create_book("boek", "Boek").has_value());
  }
  EXPECT_EQ(s.state->active_name(), "c");
  EXPECT_NE(s.state->db(), main_db);
  // Selecting another collection changes what db() returns but not the puzzle handle, which is the
  // same object as before. The same holds below after selecting a book.
  EXPECT_EQ(s.state->puzzles_db(), puzzles);
  ASSERT_TRUE(s.state->dbs.lock()->select("boek").has_value());
  EXPECT_EQ(s.state->active_name(), "boek");
  EXPECT_EQ(s.state->puzzles_db(), puzzles);
}

}  // namespace
}  // namespace server
