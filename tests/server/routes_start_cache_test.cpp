// The explorer's cached start-position answer never outlives a change of
// the active database's games: every route and job that changes them makes
// the next start-position request see the new games. Each case caches an
// answer, changes the database one way, and compares the next answer with
// one computed directly from the store.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "routes_fixture.h"
#include "server/import_job.h"
#include "server/json_views.h"
#include "store/explorer.h"

namespace server {
namespace {

using testing::GamesFixture;
using testing::json;
using testing::kPatience;
using testing::kStartFen;

// The start-position answer of the active database, straight from the store.
json fresh_start(GamesFixture& s) { return build_explore_json(store::explore(*s.state->db(), kStartFen).value()); }

// A collection of that name holding `pgn`, the main database staying active.
void make_collection(GamesFixture& s, const std::string& name, const std::string& pgn) {
  ASSERT_EQ(s.ok("POST", "/api/databases/create", json{{"name", name}}), json({{"active", name}}));
  store::testing::import_text(*s.state->db(), pgn);
  ASSERT_EQ(s.ok("POST", "/api/databases/select", json{{"name", "chess"}}), json({{"active", "chess"}}));
}

// Imports `pgn` into the active database through the import job.
void import_into_active(GamesFixture& s, std::string_view pgn) {
  auto made = create_temp_pgn();
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(::write(made->fd, pgn.data(), pgn.size()), static_cast<ssize_t>(pgn.size()));
  ::close(made->fd);
  auto claim = claim_job(s.state->import, kImportRunning);
  ASSERT_TRUE(claim.has_value());
  claim->record().reset();
  ImportTarget target = resolve_import_target(*s.state, std::nullopt, false).value();
  spawn_import_job(s.state, *std::move(claim), made->file, std::move(target.db), target.name, target.was_empty);
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  ASSERT_EQ(s.ok("GET", "/api/import/progress")["error"], nullptr);
}

TEST(StartCache, EveryChangeOfTheActiveGamesEmptiesIt) {
  struct Case {
    const char* name;
    std::function<void(GamesFixture&)> before;  // sets up, then the answer is cached
    std::function<void(GamesFixture&)> change;
    int total_after;
  } cases[] = {
      {"game deleted", {}, [](GamesFixture& s) { s.ok("POST", "/api/game/2/delete"); }, 3},
      {"unknown game deleted, games added behind the routes' back", {},
       [](GamesFixture& s) {
         store::testing::import_text(*s.state->db(), "1. c4 *\n");
         EXPECT_EQ(s.ok("POST", "/api/game/99/delete"), json({{"deleted", false}}));
       },
       5},
      {"collection selected", [](GamesFixture& s) { make_collection(s, "ander", "1. d4 *\n"); },
       [](GamesFixture& s) { s.ok("POST", "/api/databases/select", json{{"name", "ander"}}); }, 1},
      {"collection created", {}, [](GamesFixture& s) { s.ok("POST", "/api/databases/create", json{{"name", "n"}}); },
       0},
      {"active collection deleted",
       [](GamesFixture& s) {
         make_collection(s, "ander", "1. d4 *\n");
         s.ok("POST", "/api/databases/select", json{{"name", "ander"}});
       },
       [](GamesFixture& s) { s.ok("POST", "/api/databases/delete", json{{"name", "ander"}}); }, 4},
      {"main database emptied", {}, [](GamesFixture& s) { s.ok("POST", "/api/databases/delete-main"); }, 0},
      {"main database archived", {}, [](GamesFixture& s) { s.ok("POST", "/api/databases/archive-main"); }, 0},
      {"active book deleted",
       [](GamesFixture& s) {
         auto book = s.state->dbs.lock()->create_book("boek", "Boek");
         ASSERT_TRUE(book.has_value());
         store::testing::import_text(*book->first, "1. d4 *\n");
         s.ok("POST", "/api/databases/select", json{{"name", "boek"}});
       },
       [](GamesFixture& s) { s.ok("POST", "/api/books/boek/delete"); }, 4},
      {"import into the active database", {},
       [](GamesFixture& s) { import_into_active(s, "1. c4 *\n\n1. Nf3 *\n"); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GamesFixture s;
    if (c.before) c.before(s);
    const json cached = s.explore_start();
    ASSERT_EQ(s.explore_start(), cached);  // now served from the cache
    c.change(s);
    const json after = s.explore_start();
    EXPECT_EQ(after["total"], c.total_after);
    EXPECT_EQ(after, fresh_start(s));
    EXPECT_NE(after, cached);
  }
}

// A failed import into the active database still empties the cache: the
// batches it committed before failing stay.
TEST(StartCache, AFailedImportIntoTheActiveDatabaseEmptiesIt) {
  GamesFixture s;
  const json cached = s.explore_start();
  store::testing::import_text(*s.state->db(), "1. c4 *\n");  // behind the routes' back
  ASSERT_EQ(s.explore_start(), cached);
  auto claim = claim_job(s.state->import, kImportRunning);
  ASSERT_TRUE(claim.has_value());
  claim->record().reset();
  ImportTarget target = resolve_import_target(*s.state, std::nullopt, false).value();
  const PgnFile missing{(s.root / "weg.pgn").string(), false};
  spawn_import_job(s.state, *std::move(claim), missing, std::move(target.db), target.name, target.was_empty);
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  EXPECT_NE(s.ok("GET", "/api/import/progress")["error"], nullptr);
  EXPECT_EQ(s.explore_start()["total"], 5);
}

// Changes that leave the active games as they were keep the cached answer:
// renaming the active collection and a header edit.
TEST(StartCache, ChangesElsewhereKeepIt) {
  GamesFixture s;
  make_collection(s, "ander", "1. d4 *\n");
  s.ok("POST", "/api/databases/select", json{{"name", "ander"}});
  const json cached = s.explore_start();
  store::testing::import_text(*s.state->db(), "1. c4 *\n");  // behind the routes' back
  EXPECT_EQ(s.ok("POST", "/api/databases/rename", json{{"name", "ander"}, {"to", "nieuw"}}), json({{"name", "nieuw"}}));
  EXPECT_EQ(s.ok("POST", "/api/game/0/meta", json{{"white", "X"}}), json({{"ok", true}}));
  EXPECT_EQ(s.explore_start(), cached);
  EXPECT_EQ(cached["total"], 1);
}

}  // namespace
}  // namespace server
