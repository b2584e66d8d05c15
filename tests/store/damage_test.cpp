// Damaged game database files: one bit flipped, or a few bytes zeroed,
// inside a leaf of one table of a cleanly closed file (the page's layout
// stays intact, so only its checksum can tell). Each command that reads the
// damaged page fails with the store's corruption error instead of
// answering from it, and an import that would rewrite it is refused with
// the file left as it was, so the damage is still there for store-check to
// report rather than laundered under a fresh checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "store/check.h"
#include "store/internal/engine_error.h"
#include "store/internal/explorer.h"
#include "store/internal/game_list.h"
#include "support/db_internals.h"
#include "test_support.h"
#include "zelk/store_check.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using testing::TempDir;

constexpr int kGames = 40;
const std::string kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The offset of `needle` in the file image, which must lie in a leaf page
// (type byte 1 at the start of its 4 KiB page); SIZE_MAX when absent.
size_t in_leaf(const std::vector<uint8_t>& image, std::string_view needle) {
  for (auto at = image.begin();; ++at) {
    at = std::search(at, image.end(), needle.begin(), needle.end());
    if (at == image.end()) return SIZE_MAX;
    const size_t offset = size_t(at - image.begin());
    if (image[offset / 4096 * 4096] == 1) return offset;
  }
}

std::string length_prefixed(std::string_view text) {
  std::string out(8, '\0');
  out[0] = char(text.size());
  return out + std::string(text);
}

// A command of the tool, from opening the file on.
using Command = std::function<Result<void>(Db&)>;
Result<void> on_file(const std::string& path, const Command& command) {
  auto db = TRY(Db::open(path));
  return command(*db);
}

Result<void> explore_start(Db& db) {
  TRY(explore(db, kStart));
  return {};
}
Result<void> list_recent(Db& db) {
  TRY(list_games(db, GamesQuery{GamesQuery::Recent{}}, 0, 50));
  return {};
}
Result<void> every_game(Db& db) {
  for (uint32_t id = 0; id < kGames; ++id) TRY(db.game(id));
  return {};
}
Result<void> stats(Db& db) {
  TRY(db.stats());
  return {};
}
Result<void> db_check(Db& db) {
  TRY(check_database(db));
  return {};
}

TEST(DamagedDatabase, EveryCommandThatReadsTheDamageFailsAsCorrupted) {
  struct Case {
    const char* what;
    std::string needle;  // bytes found only in leaves of the damaged table
    size_t at;           // where in them the damage starts
    size_t zeroed;       // 0: flip one bit instead
    const char* command;
    Command run;
  } cases[] = {
      {"a bit of a game record (games)", length_prefixed("Kasparov"), 10, 0, "explore", explore_start},
      {"a bit of a game record (games)", length_prefixed("Kasparov"), 10, 0, "list", list_recent},
      {"a bit of a game record (games)", length_prefixed("Kasparov"), 10, 0, "game", every_game},
      {"a bit of a game record (games)", length_prefixed("Kasparov"), 10, 0, "db-check", db_check},
      {"zeroed bytes inside a game record (games)", length_prefixed("Kasparov"), 0, 16, "list", list_recent},
      {"a bit of the occurrence counter's key (meta)", "occurrences", 3, 0, "db-stats", stats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.command);
    TempDir dir;
    const std::string path = dir.file("db.zelk");
    {
      auto db = testing::open_db(path);
      ASSERT_TRUE(db);
      testing::import_text(*db, testing::random_games(kGames, 11));
    }
    ASSERT_TRUE(on_file(path, c.run).has_value()) << "the intact file";
    std::vector<uint8_t> image = read_file(path);
    const size_t at = in_leaf(image, c.needle);
    ASSERT_NE(at, SIZE_MAX);
    if (c.zeroed == 0) image[at + c.at] ^= 0x04;
    else std::fill_n(image.begin() + ptrdiff_t(at + c.at), c.zeroed, uint8_t(0));
    write_file(path, image);

    // (Opening reads `meta`: there the open is what fails.)
    auto r = on_file(path, c.run);
    ASSERT_FALSE(r.has_value()) << "answered from the damaged page";
    ASSERT_TRUE(store::engine_failure(r.error())) << r.error().to_string();
    EXPECT_TRUE(store::engine_failure(r.error())->is(zelk::Error::Kind::Corrupted)) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("DB corrupted: "), std::string::npos) << r.error().to_string();
  }
}

// The case of the report: an import into a file whose idx_player leaf lost
// a bit succeeded and rewrote the leaf under a fresh checksum, so that
// store-check then called the file sound.
TEST(DamagedDatabase, ImportIntoADamagedIndexIsRefusedAndTheDamageStays) {
  TempDir dir;
  const std::string path = dir.file("db.zelk");
  const std::string games = testing::random_games(kGames, 11);
  {
    auto db = testing::open_db(path);
    ASSERT_TRUE(db);
    testing::import_text(*db, games);
  }
  std::vector<uint8_t> image = read_file(path);
  // A player key: the lower-cased name, NUL, the date (idx_player only).
  const size_t at = in_leaf(image, std::string("kasparov\0", 9));
  ASSERT_NE(at, SIZE_MAX);
  image[at + 2] ^= 0x01;
  write_file(path, image);
  ASSERT_FALSE(zelk::check_store_file(path).problem.value_or("").empty()) << "store-check misses the damage";

  {
    auto db = testing::open_db(path);
    ASSERT_TRUE(db);
    const auto root = store::DbInternals::store(*db).mem()->get_data_root();
    const DbStats before = db->stats().value();
    pgn::MemorySource source(games);
    auto imported = db->import_batched(source, 1000, nullptr);
    ASSERT_FALSE(imported.has_value()) << "the import went through the damaged leaf";
    ASSERT_TRUE(store::engine_failure(imported.error())) << imported.error().to_string();
    EXPECT_TRUE(store::engine_failure(imported.error())->is(zelk::Error::Kind::Corrupted)) << imported.error().to_string();
    // The batch was abandoned: nothing of it was committed.
    EXPECT_EQ(store::DbInternals::store(*db).mem()->get_data_root(), root);
    EXPECT_EQ(db->stats().value(), before);
  }
  zelk::StoreCheckReport report = zelk::check_store_file(path);
  ASSERT_TRUE(report.problem.has_value()) << "the damage was laundered";
  EXPECT_NE(report.problem->find("checksum"), std::string::npos) << *report.problem;
}

}  // namespace
}  // namespace store
