// Listings over a damaged file: one leaf of one table of a cleanly closed
// 8,000-game database has one bit of a stored value flipped (the page's
// layout stays intact, so only its checksum tells). A listing whose walk
// reaches that leaf, to take rows from it or only to pass over them on the
// way to its offset, ends with the store's corruption error; a listing that
// never reaches it answers exactly what it answers on the intact file.
// Never fewer rows, or none, with success.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/fen_services.h"
#include "core/query.h"
#include "query_fixture.h"
#include "rules/position.h"
#include "rules/san.h"
#include "store/internal/engine_error.h"
#include "store/internal/explorer.h"
#include "store/internal/game_list.h"
#include "store/internal/position_search.h"
#include "support/db_internals.h"
#include "support/files.h"

namespace store {
namespace {

using testing::GameSpec;
using Q = GamesQuery;

// An import writes leaves of up to 64 KiB, a couple of thousand index rows
// each: enough games for several leaves in every index.
constexpr uint32_t kGames = 8000;
// Games below this id open with d4, the others with e4.
constexpr uint32_t kFirstE4 = kGames / 4;
// The page size of the lists and searches, as the game list route's largest.
constexpr size_t kLimit = 200;
const std::string kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// After the first move White's king still stands on e1 in every game.
constexpr const char* kKingOnE1 = R"({"kind":"pattern","pieces":[{"role":"king","color":"white","square":"e1"}]})";

// Random legal moves after a chosen first move.
std::string line_after(std::string_view first, std::mt19937_64& rng, int plies) {
  rules::Chess pos;
  std::string out;
  for (int ply = 0; ply < plies; ++ply) {
    rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    rules::Move m = ply == 0 ? rules::san_to_move(pos, first).value()
                             : legal[std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng)];
    if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
    out += rules::move_to_san(pos, m) + " ";
    pos = pos.apply_raw(m);
  }
  return out;
}

// Game i opens with d4 below kFirstE4 and with e4 from there on. Names,
// dates, ratings and ECO codes are scrambled by id, so that each index walks
// the games in an order of its own; White's names and Black's lie in
// separate name ranges, one row per game each.
std::vector<GameSpec> fixture_games() {
  std::mt19937_64 rng(64);
  std::vector<GameSpec> games;
  for (uint32_t i = 0; i < kGames; ++i) {
    const uint32_t d = i * 6007 % kGames;
    games.push_back({.white = fmt::format("Wit {:04}", i * 7919 % kGames),
                     .black = fmt::format("Zwart {:04}", i * 7907 % kGames),
                     .date = fmt::format("{}.{:02}.{:02}", 1950 + d % 70, 1 + d % 12, 1 + d % 28),
                     .eco = fmt::format("B{:02}", i * 37 % 100),
                     .opening = "Siciliaans",
                     .white_elo = int(1400 + i * 211 % 1400),
                     .black_elo = int(1400 + i * 383 % 1400),
                     .moves = line_after(i < kFirstE4 ? "d4" : "e4", rng, 16)});
  }
  return games;
}

// The leaf that one table's walk meets at one step: where a byte of the
// step's value lies in the file, and the walk steps [first, last] that the
// leaf holds.
struct Spot {
  uint64_t file_offset = 0;
  size_t first = 0, last = 0;
};

template <class K, class V>
Spot spot_of(const zelk::Database& store, const zelk::TableDefinition<K, V>& table, zelk::RangeBounds bounds,
             bool backwards, size_t step) {
  auto txn = store.begin_read().value();
  auto range = txn.open_table(table).value().range(bounds).value();
  std::vector<zelk::PageNumber> leaves;
  Spot spot;
  for (;;) {
    auto item = (backwards ? range.next_back() : range.next()).value();
    if (!item) break;
    leaves.push_back(std::get<zelk::PageImpl>(item->second.raw().holder()).get_page_number());
    if (leaves.size() - 1 == step) {
      const uint64_t page_start = store.mem()->page_extent(leaves.back()).value().first;
      spot.file_offset = page_start + item->second.raw().offset();
    }
  }
  EXPECT_LT(step, leaves.size());
  const zelk::PageNumber leaf = leaves.at(step);
  spot.first = size_t(std::find(leaves.begin(), leaves.end(), leaf) - leaves.begin());
  spot.last = size_t(std::find(leaves.rbegin(), leaves.rend(), leaf).base() - leaves.begin()) - 1;
  return spot;
}

// The tables damaged, one copy of the file each.
enum class Site { Games, Dates, Players, Ratings, Eco };

zelk::ByteString bytes_of(std::string_view s) { return zelk::ByteString(s.begin(), s.end()); }

// The leaf holding the middle step of each table's walk as the listings
// walk it.
Spot spot_at(const zelk::Database& store, Site site) {
  constexpr size_t kStep = kGames / 2;
  switch (site) {
    case Site::Games: return spot_of(store, tables::kGames, zelk::RangeBounds::all(), false, kStep);
    case Site::Dates: return spot_of(store, tables::kGameDate, zelk::RangeBounds::all(), true, kStep);
    case Site::Players:
      return spot_of(store, tables::kIdxPlayer, zelk::RangeBounds::between(bytes_of("wit"), bytes_of("wit\xEF\xBF\xBF")),
                     true, kStep);
    case Site::Ratings: return spot_of(store, tables::kIdxRating, zelk::RangeBounds::all(), true, kStep);
    case Site::Eco: return spot_of(store, tables::kIdxEco, zelk::RangeBounds::from(bytes_of("B")), false, kStep);
  }
  return {};
}

// Where a page of a walk lies against the damaged leaf: ending before it,
// taking rows from it, starting just past it (its rows all skipped), or the
// last page of all.
enum class Where { Before, Inside, Past, Last };

size_t offset_of(Where where, const Spot& spot) {
  switch (where) {
    case Where::Before: return spot.first - kLimit - 10;
    case Where::Inside: return spot.first - kLimit / 2;
    case Where::Past: return spot.last + 1;
    case Where::Last: return kGames - kLimit;
  }
  return 0;
}

const char* name_of(Where where) {
  switch (where) {
    case Where::Before: return "before the damage";
    case Where::Inside: return "inside the damage";
    case Where::Past: return "just past the damage";
    case Where::Last: return "the last page";
  }
  return "";
}

// A listing's answer, one text per row, so that two answers compare and
// print whole.
using Rows = std::vector<std::string>;
using Listing = std::function<Result<Rows>(const Db&, size_t offset)>;

Listing list(GamesQuery query) {
  return [query](const Db& db, size_t offset) -> Result<Rows> {
    Rows rows;
    for (const GameListItem& g : TRY(list_games(db, query, offset, kLimit))) {
      rows.push_back(fmt::format("{} {} {} {}", g.id, g.meta.white, g.meta.date, g.meta.eco));
    }
    return rows;
  };
}

Listing search(bool by_rating) {
  return [by_rating](const Db& db, size_t offset) -> Result<Rows> {
    core::Query query = core::read_query(nlohmann::json::parse(kKingOnE1)).value();
    core::QueryResult r = TRY(query_sorted(db, query, offset, kLimit, by_rating));
    Rows rows{fmt::format("total {}", r.total)};
    for (const core::Hit& h : r.hits) rows.push_back(fmt::format("{} {} {}", h.game_id, h.ply, h.meta.white));
    return rows;
  };
}

Listing explore_at(std::string fen) {
  return [fen](const Db& db, size_t) -> Result<Rows> {
    Rows rows;
    for (const MoveStat& s : TRY(explore(db, fen))) {
      rows.push_back(fmt::format("{} {} {} {}", s.san, s.count, s.avg_rating, s.avg_white_rating));
    }
    return rows;
  };
}

enum class Answer { Right, Corrupted };

class DamagedListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const std::string intact = dir_->file("intact.zelk");
    {
      auto db = testing::open_db(intact);
      ASSERT_TRUE(db);
      testing::import_text(*db, testing::to_pgn(fixture_games()));
    }
    const std::string image = test_support::read_file(intact);
    {
      // Read in place: the closed file stays exactly as copied below.
      auto db = DbInternals::open_in_place(intact).value();
      for (Site site : {Site::Games, Site::Dates, Site::Players, Site::Ratings, Site::Eco}) {
        const Spot spot = spot_at(DbInternals::store(*db), site);
        // A whole page fits before the damaged leaf, and the pages just
        // past it and the last one lie behind it.
        ASSERT_GE(spot.first, kLimit + 10) << int(site);
        ASSERT_LE(spot.last + 1 + kLimit, kGames) << int(site);
        ASSERT_LT(spot.last, kGames - kLimit) << int(site);
        spots_[site] = spot;
      }
    }
    for (const auto& [site, spot] : spots_) {
      std::string damaged = image;
      damaged.at(spot.file_offset) ^= 0x10;
      const std::string path = dir_->file(fmt::format("damaged-{}.zelk", int(site)));
      test_support::write_file(path, damaged);
      dbs_[site] = testing::open_db(path);
      ASSERT_TRUE(dbs_[site]);
    }
    intact_ = testing::open_db(intact);
  }
  static void TearDownTestSuite() {
    dbs_.clear();
    intact_.reset();
    delete dir_;
  }

  // Runs a listing on the intact file and on the damaged one and checks the
  // damaged file's answer against the expected kind.
  static void check(const Listing& listing, Site site, size_t offset, Answer expected) {
    ASSERT_TRUE(intact_ && dbs_.contains(site) && dbs_.at(site)) << "the fixture was not built";
    SCOPED_TRACE(fmt::format("offset {}, damaged leaf at walk steps {}..{}", offset, spots_.at(site).first,
                             spots_.at(site).last));
    Result<Rows> right = listing(*intact_, offset);
    ASSERT_TRUE(right.has_value()) << right.error().to_string();
    ASSERT_GT(right->size(), 1u) << "the intact file's answer must show missing rows";
    Result<Rows> got = listing(*dbs_.at(site), offset);
    if (expected == Answer::Right) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *right);
      return;
    }
    ASSERT_FALSE(got.has_value()) << "answered " << got->size() << " rows of " << right->size()
                                  << " with success";
    const zelk::Error* engine = engine_failure(got.error());
    ASSERT_TRUE(engine) << got.error().to_string();
    EXPECT_TRUE(engine->is(zelk::Error::Kind::Corrupted)) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find("checksum"), std::string::npos) << got.error().to_string();
  }

  static const Spot& spot(Site site) { return spots_.at(site); }
  // The position after the first move of a game.
  static std::string after_first_move(uint32_t id) {
    auto game = intact_->game(id).value().value();
    return core::game_line(game.second).at(0).second;
  }

 private:
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::map<Site, Spot> spots_;
  static inline std::map<Site, std::shared_ptr<Db>> dbs_;
  static inline std::shared_ptr<Db> intact_;
};

// Every order of the game list, forwards (id, ECO) and backwards (date,
// rating, player names): a page that ends before the damaged leaf is right;
// a page that takes rows from it, or has to pass over it to reach its
// offset, is the corruption error.
TEST_F(DamagedListing, GameListPagesAreRightOrTheError) {
  const struct {
    const char* order;
    Site site;
    GamesQuery query;
  } listings[] = {
      {"by id, ascending", Site::Games, {Q::ByIdAsc{}}},
      {"most recent, dates descending", Site::Dates, {Q::Recent{}}},
      {"blank opening text, as most recent", Site::Dates, {Q::Opening{"  "}}},
      {"opening text, dates descending", Site::Dates, {Q::Opening{"siciliaans"}}},
      {"best rated, descending", Site::Ratings, {Q::TopRated{0}}},
      {"player, names descending", Site::Players, {Q::Player{"wit"}}},
      {"white player, names descending", Site::Players, {Q::WhiteBlack{"wit", std::nullopt}}},
      {"ECO, ascending", Site::Eco, {Q::Eco{"B"}}},
  };
  for (const auto& l : listings) {
    for (Where where : {Where::Before, Where::Inside, Where::Past, Where::Last}) {
      SCOPED_TRACE(fmt::format("{}, {}", l.order, name_of(where)));
      check(list(l.query), l.site, offset_of(where, spot(l.site)),
            where == Where::Before ? Answer::Right : Answer::Corrupted);
    }
  }
}

// The position search reads its page's games one by one, so in id order
// only the page that holds a game of the damaged leaf fails; in rating
// order it walks the rating index from the top to its page.
TEST_F(DamagedListing, PositionSearchPagesAreRightOrTheError) {
  const struct {
    const char* order;
    Site site;
    bool by_rating;
    Where where;
    Answer expected;
  } cases[] = {
      {"by id", Site::Games, false, Where::Before, Answer::Right},
      {"by id", Site::Games, false, Where::Inside, Answer::Corrupted},
      {"by id", Site::Games, false, Where::Past, Answer::Right},
      {"by id", Site::Games, false, Where::Last, Answer::Right},
      {"by rating", Site::Ratings, true, Where::Before, Answer::Right},
      {"by rating", Site::Ratings, true, Where::Inside, Answer::Corrupted},
      {"by rating", Site::Ratings, true, Where::Past, Answer::Corrupted},
      {"by rating", Site::Ratings, true, Where::Last, Answer::Corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.order, name_of(c.where)));
    check(search(c.by_rating), c.site, offset_of(c.where, spot(c.site)), c.expected);
  }
}

// The explorer counts every game that reached the position: the games
// after 1. d4 lie before the damaged leaf of `games`, those after 1. e4 and
// the start position's take it in.
TEST_F(DamagedListing, ExplorerIsRightOrTheError) {
  ASSERT_GT(spot(Site::Games).first, kFirstE4);
  const struct {
    const char* position;
    std::string fen;
    Answer expected;
  } cases[] = {
      {"start position", kStart, Answer::Corrupted},
      {"after 1. d4", after_first_move(0), Answer::Right},
      {"after 1. e4", after_first_move(kGames - 1), Answer::Corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    check(explore_at(c.fen), Site::Games, 0, c.expected);
  }
}

}  // namespace
}  // namespace store
