/*
 * Runs game queries against small databases and compares the results with ids worked out by hand
 * or by a plain loop. One GamesQuery can be answered in two ways: list_games gives an ordered page
 * of rows for an offset and limit, and game_ids_for_filter gives the matching ids as a set. The
 * fixture tests share one roster, rebuilt for each test, with its last game deleted before the
 * test body runs. Some tests then drop records or write classifications straight into the store,
 * so that indexes, records and classifications disagree and the result shows which one a query
 * follows. The last tests cover lower-casing, the name range, an empty database and ECO tokens.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "query_fixture.h"
#include "store/internal/game_list.h"
#include "store/internal/games_table.h"
#include "store/records.h"
#include "support/db_internals.h"

namespace store {
namespace {

using testing::GameSpec;
using Q = GamesQuery;

// Ratings: g0 2815, g1 2780, g2 0, g3 2750, g4 2400, g5 2000 (deleted).
// Dates newest first: g4, g1 (both 2020.01.01, higher id first), g0, g3,
// g2 (no usable date).
std::vector<GameSpec> roster() {
  // A game's place in this list is its id, so inserting or moving an entry changes the expected
  // ids below. With both ratings present the game's rating is their mean, rounded down: g0 gives
  // (2850 + 2780) / 2 = 2815 and g4 gives (2400 + 2401) / 2 = 2400. With one rating present that
  // one counts, as in g1.
  return {
      {.white = "Carlsen, Magnus", .black = "Anand, V", .date = "2019.05.04", .eco = "B90",
       .opening = "Sicilian Najdorf", .white_elo = 2850, .black_elo = 2780},
      {.white = "Anand, V", .black = "Kasparov", .date = "2020.01.01", .eco = "C42", .white_elo = 2780},
      {.white = "Carol", .black = "Carlsen, Magnus", .date = "????.??.??", .opening = "Dragon"},
      {.white = "Kasparov", .black = "Karpov", .date = "2018.01.01", .eco = "B70", .opening = "Sicilian Dragon",
       .white_elo = 2800, .black_elo = 2700},
      {.white = "ÉCOLE", .black = "carlsen", .date = "2020.01.01", .eco = "B90", .white_elo = 2400,
       .black_elo = 2401},
      {.white = "Gone", .black = "Gone", .date = "2021.01.01", .eco = "B90", .white_elo = 2000},
  };
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<uint32_t> ids_of(const std::vector<GameListItem>& page) {
  std::vector<uint32_t> ids;
  for (const auto& item : page) ids.push_back(item.id);
  return ids;
}

// A set promises no order that a test could rely on, so the ids are sorted before they are
// compared with an ascending list.
std::vector<uint32_t> sorted(const GameIdSet& set) {
  std::vector<uint32_t> v(set.begin(), set.end());
  std::sort(v.begin(), v.end());
  return v;
}

class GameListTest : public ::testing::Test {
 protected:
  // Game 5 is the newest of the roster and has an ECO of B90, so it would show up in several pages
  // if the deletion left index rows behind. Its id stays used up, which the id sets of Recent and
  // ByIdAsc show.
  void SetUp() override { ASSERT_TRUE(db.db->delete_game(5).value()); }
  testing::QueryDb db{roster()};
};

struct PageCase {
  const char* name;
  GamesQuery query;
  size_t offset;
  size_t limit;
  // Expected ids in page order; an empty list means a successful but empty page, not an error.
  std::vector<uint32_t> ids;
};

// Player pages walk the names downwards and keep a game at its first appearance. With no name
// given, the walk meets école (4), kasparov (1, then 3), karpov (3 again), carol (2) and carlsen,
// magnus (0), which yields 4, 1, 3, 2, 0.
TEST_F(GameListTest, PagesOfEverySelector) {
  // A limit of 0 does not mean the same for all selectors. Recent, TopRated and ByIdAsc give
  // nothing, while Player, WhiteBlack and Eco still give the first match after the offset. An
  // opening search with limit 0 looks at one candidate: "dragon" tries game 4, the newest, which
  // does not match, whereas "b90" starts in the ECO index at game 0, which does.
  const PageCase cases[] = {
      {"recent", {Q::Recent{}}, 0, 50, {4, 1, 0, 3, 2}},
      {"recent paged", {Q::Recent{}}, 1, 2, {1, 0}},
      {"recent limit 0", {Q::Recent{}}, 0, 0, {}},
      {"recent offset past end", {Q::Recent{}}, 9, 50, {}},
      {"top rated from 2750 includes 2750", {Q::TopRated{2750}}, 0, 50, {0, 1, 3}},
      {"top rated from 0, unrated last", {Q::TopRated{0}}, 0, 50, {0, 1, 3, 4, 2}},
      {"top rated limit 0", {Q::TopRated{0}}, 0, 0, {}},
      {"player: names descending, dates descending", {Q::Player{"carl"}}, 0, 50, {0, 2, 4}},
      {"player prefix in capitals", {Q::Player{"CARL"}}, 0, 50, {0, 2, 4}},
      {"player: a game with both names in range counts once", {Q::Player{"ca"}}, 0, 50, {2, 0, 4}},
      {"player offset counts distinct games", {Q::Player{"ca"}}, 1, 50, {0, 4}},
      {"player limit 0 gives the first game", {Q::Player{"ca"}}, 1, 0, {0}},
      {"player: full Unicode lower-casing", {Q::Player{"éco"}}, 0, 50, {4}},
      {"white only: never the player's black games", {Q::WhiteBlack{"carlsen", std::nullopt}}, 0, 50, {0}},
      {"black only", {Q::WhiteBlack{std::nullopt, "CARLSEN"}}, 0, 50, {2, 4}},
      {"both sides must match", {Q::WhiteBlack{"anand", "kas"}}, 0, 50, {1}},
      {"both sides, no game", {Q::WhiteBlack{"anand", "carlsen"}}, 0, 50, {}},
      {"white/black limit 0", {Q::WhiteBlack{std::nullopt, "carlsen"}}, 1, 0, {4}},
      {"neither name: every game", {Q::WhiteBlack{}}, 0, 50, {4, 1, 3, 2, 0}},
      {"eco: ascending code then id", {Q::Eco{"B"}}, 0, 50, {3, 0, 4}},
      {"eco offset skips rows", {Q::Eco{"B"}}, 1, 50, {0, 4}},
      {"eco is case-sensitive", {Q::Eco{"b9"}}, 0, 50, {}},
      {"eco limit 0 gives the first row after the skip", {Q::Eco{"B"}}, 1, 0, {0}},
      {"eco offset past the prefix", {Q::Eco{"B"}}, 3, 50, {}},
      {"opening with ECO token: index order", {Q::Opening{"  b90 "}}, 0, 50, {0, 4}},
      {"opening text scans newest first", {Q::Opening{"dragon"}}, 0, 50, {3, 2}},
      {"opening offset counts matches", {Q::Opening{"DRAGON"}}, 1, 50, {2}},
      {"opening: whole text after the token", {Q::Opening{"b70 dragon"}}, 0, 50, {}},
      {"opening: token and name in sequence", {Q::Opening{"b70 sicilian"}}, 0, 50, {3}},
      {"opening blank lists as recent", {Q::Opening{" \t "}}, 1, 2, {1, 0}},
      {"opening limit 0, first candidate fails", {Q::Opening{"dragon"}}, 0, 0, {}},
      {"opening limit 0, first candidate matches", {Q::Opening{"b90"}}, 0, 0, {0}},
      {"opening limit 0 with offset", {Q::Opening{"b90"}}, 1, 0, {}},
      {"by id", {Q::ByIdAsc{}}, 0, 50, {0, 1, 2, 3, 4}},
      {"by id paged", {Q::ByIdAsc{}}, 3, 1, {3}},
      {"by id limit 0", {Q::ByIdAsc{}}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto page = list_games(*db.db, c.query, c.offset, c.limit);
    // The assertion has to precede the dereference below; it ends the whole test, so later cases
    // do not run after an error.
    ASSERT_TRUE(page) << c.name << ": " << page.error().to_string();
    EXPECT_EQ(ids_of(*page), c.ids) << c.name;
  }
}

TEST_F(GameListTest, RowsCarryTheStoredHeader) {
  auto page = list_games(*db.db, {Q::ByIdAsc{}}, 0, 1).value();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].meta.white, "Carlsen, Magnus");
  EXPECT_EQ(page[0].meta.eco, "B90");
  EXPECT_EQ(page[0].meta.white_elo, 2850);
}

// The sets have no paging, and they differ from the pages in two places: Recent and ByIdAsc keep
// the deleted id 5, and a blank opening selects nothing although its page lists games as Recent
// does.
TEST_F(GameListTest, IdSetsOfEverySelector) {
  const std::pair<GamesQuery, std::vector<uint32_t>> cases[] = {
      // The counter's whole range: the deleted game 5 included.
      {{Q::Recent{}}, {0, 1, 2, 3, 4, 5}},
      {{Q::ByIdAsc{}}, {0, 1, 2, 3, 4, 5}},
      {{Q::TopRated{2750}}, {0, 1, 3}},
      {{Q::Player{"Carl"}}, {0, 2, 4}},
      {{Q::WhiteBlack{std::nullopt, "carlsen"}}, {2, 4}},
      {{Q::Eco{"B9"}}, {0, 4}},
      {{Q::Opening{"dragon"}}, {2, 3}},
      {{Q::Opening{"B90"}}, {0, 4}},
      {{Q::Opening{"   "}}, {}},
  };
  for (const auto& [query, ids] : cases) {
    auto set = game_ids_for_filter(*db.db, query);
    ASSERT_TRUE(set) << set.error().to_string();
    // These cases have no names, so a failure prints the index of the selector within the variant.
    EXPECT_EQ(sorted(*set), ids) << query.value.index();
  }
}

TEST_F(GameListTest, IndexRowsWithoutARecordAreDroppedAfterPaging) {
  // Takes away the record of game 1 but leaves its index rows, a state in which a query can find
  // an id and then have no header to show for it.
  db.drop_record(1);
  // Paging counted game 1's row, so the page comes out one short.
  EXPECT_EQ(ids_of(list_games(*db.db, {Q::Recent{}}, 0, 2).value()), (std::vector<uint32_t>{4}));
  // The rating index still yields 0, 1 and 3; the page loses only the game without a record.
  EXPECT_EQ(ids_of(list_games(*db.db, {Q::TopRated{2750}}, 0, 50).value()), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(ids_of(list_games(*db.db, {Q::Eco{"C"}}, 0, 50).value()), (std::vector<uint32_t>{}));
  // The side test needs the record: game 1 is passed over before paging.
  EXPECT_EQ(ids_of(list_games(*db.db, {Q::WhiteBlack{"anand", std::nullopt}}, 0, 50).value()),
            (std::vector<uint32_t>{}));
  EXPECT_EQ(sorted(game_ids_for_filter(*db.db, {Q::WhiteBlack{"anand", std::nullopt}}).value()),
            (std::vector<uint32_t>{}));
  // The player index alone still names it.
  EXPECT_EQ(sorted(game_ids_for_filter(*db.db, {Q::Player{"anand"}}).value()), (std::vector<uint32_t>{0, 1}));
}

// Game 2 has the header opening "Dragon" and is classified here as a Polish Opening. It must
// vanish from the search for the first text and appear in the search for the second, in pages and
// id sets alike.
TEST_F(GameListTest, ClassificationWinsOverTheHeader) {
  {
    // The outer block ends the transaction before the queries run, and the inner one ends the
    // table handle before the commit.
    auto txn = db.store().begin_write();
    ASSERT_TRUE(txn);
    {
      auto classes = txn->open_table(tables::kOpeningClass).value();
      auto bytes = encode_opening_class({"A00", "Polish Opening"});
      ASSERT_TRUE(classes.insert(2, zelk::ByteView(bytes)));
    }
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(ids_of(list_games(*db.db, {Q::Opening{"dragon"}}, 0, 50).value()), (std::vector<uint32_t>{3}));
  EXPECT_EQ(ids_of(list_games(*db.db, {Q::Opening{"polish"}}, 0, 50).value()), (std::vector<uint32_t>{2}));
  // The ECO shortcut walks the index, which only a complete pass rebuilds.
  EXPECT_EQ(list_games(*db.db, {Q::Opening{"a00 polish"}}, 0, 50).value().size(), 0u);
  EXPECT_EQ(sorted(game_ids_for_filter(*db.db, {Q::Opening{"polish"}}).value()), (std::vector<uint32_t>{2}));
}

// The full scan of an id set walks classifications and records with
// cursors; over many leaves, with classifications and missing records
// interleaved, it must match the test made id by id.
TEST(GameListScan, OpeningScanMatchesTheTestOfEachId) {
  // Two of the four openings contain "dragon", so about half of the ids match by header alone. Ids
  // 3, 4, 300 and 599 end up with neither record nor classification, while 301 = 7 * 43 loses its
  // record but is classified below.
  std::vector<GameSpec> games;
  const char* openings[] = {"Sicilian Dragon", "French", "", "Dragon Reversed"};
  for (int i = 0; i < 600; ++i) games.push_back({.white = "W", .black = "B", .opening = openings[i % 4]});
  testing::QueryDb db(games);
  for (uint32_t id : {3u, 4u, 300u, 301u, 599u}) db.drop_record(id);
  {
    auto txn = db.store().begin_write().value();
    {
      auto classes = txn.open_table(tables::kOpeningClass).value();
      // Every seventh id is classified, against its header in many cases: game 0 is a Sicilian
      // Dragon by header but becomes a Najdorf, and game 21 is a French by header but becomes a
      // Dragon.
      for (uint32_t id = 0; id < 600; id += 7) {
        auto bytes = encode_opening_class({"B70", id % 2 ? "Dragon" : "Najdorf"});
        ASSERT_TRUE(classes.insert(id, zelk::ByteView(bytes)));
      }
    }
    ASSERT_TRUE(txn.commit());
  }
  std::vector<uint32_t> expected;
  for (uint32_t id = 0; id < 600; ++id) {
    // Stays empty when an id has neither classification nor record, and so cannot match. The
    // classification is asked first because it takes precedence over the header.
    std::string haystack;
    if (auto c = db.db->classified_opening(id).value()) {
      haystack = c->eco + " " + c->name;
    } else if (auto g = db.db->game(id).value()) {
      haystack = g->first.eco + " " + g->first.opening;
    }
    if (lower_text(haystack).find("dragon") != std::string::npos) expected.push_back(id);
  }
  // Guards against a comparison of two nearly empty lists, which would prove little.
  ASSERT_GT(expected.size(), 200u);
  EXPECT_EQ(sorted(game_ids_for_filter(*db.db, {Q::Opening{"DRAGON"}}).value()), expected);
}

// Lower-casing an ASCII text letter by letter gives what the full case
// mapping gives.
TEST(GameListNames, AsciiLowerCasingMatchesTheFullMapping) {
  // Holds all 128 ASCII codes, the zero byte and control characters included, so the check also
  // covers the characters that must stay unchanged.
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(lower_text(all), base::to_lower(all));
  EXPECT_EQ(lower_text("ÉCOLE Ix"), "école ix");
  EXPECT_EQ(lower_text("ΟΔΟΣ"), "οδος");  // a final sigma: context counts
  EXPECT_EQ(lower_text("\xFF"), lower_text("\xEF\xBF\xBD"));  // not UTF-8: decoded lossily first
}

TEST(GameListNames, CharactersAboveTheBasicPlaneFallOutsideTheNameRange) {
  // The name continues after "ab" with a four-byte UTF-8 character, whose lead byte sorts above
  // that of any shorter sequence. The range for the prefix "ab" ends before it, so the game is
  // found only when the searched prefix contains that character itself.
  testing::QueryDb db(std::vector<GameSpec>{{.white = "ab\xF0\x9F\x98\x80x", .black = "zzz"}});
  EXPECT_EQ(list_games(*db.db, {Q::Player{"ab"}}, 0, 50).value().size(), 0u);
  EXPECT_EQ(list_games(*db.db, {Q::WhiteBlack{"ab", std::nullopt}}, 0, 50).value().size(), 0u);
  EXPECT_EQ(list_games(*db.db, {Q::Player{"ab\xF0\x9F\x98\x80"}}, 0, 50).value().size(), 1u);
}

TEST(GameListEmpty, AnEmptyDatabaseListsNothing) {
  testing::QueryDb db;
  // The opening text "x" has no ECO token, so it takes the text search rather than the index.
  for (GamesQuery q : {GamesQuery{Q::Recent{}}, GamesQuery{Q::Player{"a"}}, GamesQuery{Q::Opening{"x"}},
                       GamesQuery{Q::ByIdAsc{}}}) {
    EXPECT_EQ(list_games(*db.db, q, 0, 50).value().size(), 0u);
    EXPECT_EQ(game_ids_for_filter(*db.db, q).value().size(), 0u);
  }
}

// The token is the first word in upper case. Without one, as for "dragon", an opening query
// searches the text instead of walking the ECO index.
TEST(GameListTokens, EcoShortcutNeedsALetterThenADigit) {
  EXPECT_EQ(eco_token("b90 sicilian"), "B90");
  EXPECT_EQ(eco_token("c4"), "C4");
  EXPECT_EQ(eco_token("e4\u00a0x"), "E4");  // no-break space ends the word
  EXPECT_EQ(eco_token("dragon"), std::nullopt);
  EXPECT_EQ(eco_token("9b"), std::nullopt);
  EXPECT_EQ(eco_token("b"), std::nullopt);
}

}  // namespace
}  // namespace store
