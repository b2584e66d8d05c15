/*
 * Edits and deletes games through Db, then reads the index tables directly to see that the rows
 * derived from a game's header follow it and that the checker agrees. The fixture builds a fresh
 * six-game file for each test; game 0 is written by hand so that its keys are known, and rows_of
 * lists the keys an index holds for one game. Some tests write the tables themselves in a
 * transaction and commit it before asking Db or the checker about the result. The last two turn to
 * the checker itself: the problems it reports and the progress it calls back with.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/internal/tables.h"
#include "store/keys.h"
#include "store/records.h"
#include "support/db_internals.h"
#include "support/eventually.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using testing::TempDir;

// Rows of a text-keyed index that point at one game.
std::vector<std::string> rows_of(Db& db, const zelk::TableDefinition<zelk::Text, uint32_t>& def, uint32_t id) {
  // Scans the whole table instead of looking up an expected key, so a stale row left under an old
  // date, name or code shows up too. The keys come back in table order.
  std::vector<std::string> out;
  auto txn = store::DbInternals::store(db).begin_read().value();
  auto table = txn.open_table(def).value();
  auto range = table.iter().value();
  while (auto item = range.next().value())
    if (item->second.value().value() == id) out.emplace_back(item->first.value().value());
  return out;
}

class EditDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::open_db(dir.file("db.zelk"));
    // The hand-written game gets id 0 and the random ones 1 to 5. Game 0 has both names, both
    // ratings, a date and an ECO code, so it has a row in each of the four header indexes.
    testing::import_text(*db,
                         "[White \"Anand\"]\n[Black \"Carlsen\"]\n[Date \"2013.11.09\"]\n[ECO \"C65\"]\n"
                         "[WhiteElo \"2775\"]\n[BlackElo \"2870\"]\n\n{x} 1. e4 e5 2. Nf3 Nc6 3. Bb5 Nf6 *\n\n" +
                             testing::random_games(5, 11));
  }
  // Declared before db and so destroyed after it: the fixture lets go of the database first.
  TempDir dir;
  std::shared_ptr<Db> db;
};

// One edit touches a field behind each of the four indexes. The date is part of the player key
// too, so Carlsen's row must move although his name stays. The blank White name and ECO code leave
// no row, and with Black's rating at 0 the rating key is White's 2775 alone. An id that does not
// exist, 77, gives false and not an error.
TEST_F(EditDeleteTest, EditRekeysTheHeaderIndexes) {
  core::GameMeta m = db->game(0).value()->first;
  const auto moves = db->game(0).value()->second;
  m.date = "2014.01.01";
  m.white = "";
  m.eco = "";
  m.black_elo = 0;
  EXPECT_TRUE(db->update_meta(0, m).value());
  EXPECT_EQ(db->game(0).value()->first, m);
  EXPECT_EQ(db->game(0).value()->second, moves);
  EXPECT_TRUE(db->game_tree(0).value().has_value());
  EXPECT_EQ(rows_of(*db, tables::kGameDate, 0), std::vector<std::string>{date_key("2014.01.01", 0)});
  EXPECT_EQ(rows_of(*db, tables::kIdxPlayer, 0), std::vector<std::string>{player_key("Carlsen", "2014.01.01", 0)});
  EXPECT_EQ(rows_of(*db, tables::kIdxRating, 0), std::vector<std::string>{rating_key(2775, 0)});
  EXPECT_TRUE(rows_of(*db, tables::kIdxEco, 0).empty());
  EXPECT_TRUE(testing::consistent(*db));
  EXPECT_FALSE(db->update_meta(77, m).value());
}

// "CARLSEN" and "Carlsen" fold to the same text, and with the same date and id they make the same
// player key, so the two names share one row. The deletion has to cope with one row standing for
// both.
TEST_F(EditDeleteTest, EqualNamesAfterLowerCasingHaveOneRow) {
  core::GameMeta m = db->game(0).value()->first;
  m.white = "CARLSEN";
  EXPECT_TRUE(db->update_meta(0, m).value());
  EXPECT_EQ(rows_of(*db, tables::kIdxPlayer, 0).size(), 1u);
  EXPECT_TRUE(testing::consistent(*db));
  EXPECT_TRUE(db->delete_game(0).value());
  EXPECT_TRUE(rows_of(*db, tables::kIdxPlayer, 0).empty());
  EXPECT_TRUE(testing::consistent(*db));
}

TEST_F(EditDeleteTest, DeleteRemovesRowsAndOccurrencesButKeepsPositions) {
  const DbStats before = db->stats().value();
  EXPECT_TRUE(db->delete_game(0).value());
  EXPECT_FALSE(db->delete_game(0).value());
  EXPECT_FALSE(db->game(0).value().has_value());
  EXPECT_FALSE(db->game_tree(0).value().has_value());
  for (auto def : {tables::kGameDate, tables::kIdxPlayer, tables::kIdxRating, tables::kIdxEco})
    EXPECT_TRUE(rows_of(*db, def, 0).empty()) << def.name;
  const DbStats after = db->stats().value();
  EXPECT_EQ(after.games, before.games - 1);
  EXPECT_EQ(after.unique_positions, before.unique_positions);
  // The counter does not go down with a deletion, though game 0's six plies take six rows out of
  // occ. It may therefore stand above the number of rows, and the checker still finds the database
  // consistent.
  EXPECT_EQ(after.occurrences, before.occurrences);
  auto txn = store::DbInternals::store(*db).begin_read().value();
  EXPECT_EQ(txn.open_multimap_table(tables::kOcc).value().len(), before.occurrences - 6);
  EXPECT_TRUE(testing::consistent(*db));
  // Ids are never handed out again.
  testing::import_text(*db, testing::random_games(1, 12));
  // Ids 0 to 5 have been used, so the new game is 6 although 0 has no game any more.
  EXPECT_TRUE(db->game(6).value().has_value());
  EXPECT_TRUE(testing::consistent(*db));
}

// A reclassification lists a game under its classified code; an edit or a
// deletion must take that row away too, or the game is listed twice (or a
// deleted game still listed).
TEST_F(EditDeleteTest, ClassifiedEcoRowFollowsEditAndDelete) {
  {
    // Builds by hand the state a reclassification leaves: the class record says C67 and the index
    // row moves from C65 to C67, while the header keeps C65. The check after the commit confirms
    // that the checker accepts this state.
    auto txn = store::DbInternals::store(*db).begin_write().value();
    {
      auto classes = txn.open_table(tables::kOpeningClass).value();
      classes.insert(0, encode_opening_class({"C67", "Ruy Lopez: Berlin Defence"})).value();
      auto eco = txn.open_table(tables::kIdxEco).value();
      eco.remove(eco_key("C65", 0)).value();
      eco.insert(eco_key("C67", 0), 0).value();
    }
    txn.commit().value();
  }
  ASSERT_TRUE(testing::consistent(*db));
  core::GameMeta m = db->game(0).value()->first;
  m.eco = "C60";
  EXPECT_TRUE(db->update_meta(0, m).value());
  // The header now says C60, yet the row stays under C67: for the index key the classified code
  // goes before the header's.
  EXPECT_EQ(rows_of(*db, tables::kIdxEco, 0), std::vector<std::string>{eco_key("C67", 0)});
  EXPECT_TRUE(testing::consistent(*db));
  EXPECT_TRUE(db->delete_game(0).value());
  EXPECT_TRUE(rows_of(*db, tables::kIdxEco, 0).empty());
  EXPECT_TRUE(testing::consistent(*db));
}

// An edit whose write step runs after a deletion of the same game must not
// write the game back. The test holds the writer slot until the edit has
// read the game and waits for the slot, deletes the game's rows in that
// slot and commits.
TEST_F(EditDeleteTest, EditRacingADeleteDoesNotResurrectTheGame) {
  core::GameMeta m = db->game(1).value()->first;
  m.event = "edited";
  // Begun before the editor thread starts, so the edit cannot get the writer slot first. The
  // optional lets the test end the transaction ahead of the join; joining while it still held the
  // slot would wait forever.
  std::optional<zelk::WriteTransaction> txn(store::DbInternals::store(*db).begin_write().value());
  std::optional<Result<bool>> edited;
  std::thread editor([&] { edited = db->update_meta(1, m); });
  // The deletion must not start before the edit is waiting: an edit that began later would simply
  // find no game, and the race would not be tested.
  EXPECT_TRUE(test_support::eventually([&] { return store::DbInternals::store(*db).tracker()->waiting_writers() == 1; }));
  {
    auto games = txn->open_table(tables::kGames).value();
    // Decoded before the record is removed, since the index keys to delete are built from its
    // header.
    GameRecord r = decode_game_record(games.get(1).value()->value().value()).value();
    games.remove(1).value();
    auto date = txn->open_table(tables::kGameDate).value();
    date.remove(date_key(r.meta.date, 1)).value();
    auto player = txn->open_table(tables::kIdxPlayer).value();
    if (!r.meta.white.empty()) player.remove(player_key(r.meta.white, r.meta.date, 1)).value();
    if (!r.meta.black.empty()) player.remove(player_key(r.meta.black, r.meta.date, 1)).value();
    auto rating = txn->open_table(tables::kIdxRating).value();
    rating.remove(rating_key(game_rating(r.meta), 1)).value();
    auto eco = txn->open_table(tables::kIdxEco).value();
    if (!r.meta.eco.empty()) eco.remove(eco_key(r.meta.eco, 1)).value();
  }
  txn->commit().value();
  txn.reset();  // the writer slot is released when the transaction ends
  editor.join();
  // Read only after the join, because the editor thread writes it. The checks peel off three
  // layers: the call returned, it gave no error, and its answer is false, as for an id that does
  // not exist.
  ASSERT_TRUE(edited.has_value());
  ASSERT_TRUE(edited->has_value());
  EXPECT_FALSE(**edited);
  EXPECT_FALSE(db->game(1).value().has_value());
  for (auto def : {tables::kGameDate, tables::kIdxPlayer, tables::kIdxRating})
    EXPECT_TRUE(rows_of(*db, def, 1).empty()) << def.name;
}

TEST_F(EditDeleteTest, CheckerSeesDamage) {
  auto txn = store::DbInternals::store(*db).begin_write().value();
  {
    auto rating = txn.open_table(tables::kIdxRating).value();
    rating.insert(rating_key(1, 3), 3).value();
    auto meta = txn.open_table(tables::kMeta).value();
    // Game 0 alone has six rows in occ, so 5 is below the real number. A counter that is too high
    // would not do here, as deletions leave one behind.
    meta.insert("occurrences", 5).value();
    auto features = txn.open_multimap_table(tables::kFeaturesSeg).value();
    std::vector<uint8_t> unsorted = {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 2, 0, 1, 0};
    features.insert(4, unsorted).value();
  }
  txn.commit().value();
  auto report = check_database(*db).value();
  ASSERT_GE(report.problems.size(), 3u);
  // Joined into one text, so the searches below depend neither on the order of the problems nor on
  // which of them carries which phrase.
  std::string all;
  for (auto& p : report.problems) all += p + "\n";
  EXPECT_NE(all.find("idx_rating: unexpected row"), std::string::npos) << all;
  EXPECT_NE(all.find("meta occurrences"), std::string::npos) << all;
  EXPECT_NE(all.find("occ holds"), std::string::npos) << "the counter against the rows of occ: " << all;
  EXPECT_NE(all.find("bad segment"), std::string::npos) << all;
}

// The checker's progress walks its stages in order, each reaching its total.
TEST_F(EditDeleteTest, CheckerReportsProgressByStage) {
  std::vector<std::string> stages;
  std::vector<std::pair<uint64_t, uint64_t>> last;  // (done, total) seen last per stage
  auto report = check_database(*db, [&](std::string_view stage, uint64_t done, uint64_t total) {
    // A new entry starts whenever the name differs from the previous call's, so a stage that came
    // back later would be listed twice and fail the comparison of the stages.
    if (stages.empty() || stages.back() != stage) {
      stages.emplace_back(stage);
      last.emplace_back();
    }
    last.back() = {done, total};
  });
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_TRUE(report->clean());
  EXPECT_EQ(stages, (std::vector<std::string>{"hash", "positions", "features", "games", "occurrences", "indexes"}));
  const auto stats = db->stats().value();
  // Fatal, unlike the comparison of the stages above, because the next lines index into `last`.
  ASSERT_EQ(last.size(), 6u);
  EXPECT_EQ(last[3].second, stats.games);
  EXPECT_EQ(last[0].second, stats.unique_positions);
}

}  // namespace
}  // namespace store
