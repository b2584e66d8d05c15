// The import prepares every batch's rows on several threads and writes them
// as sorted runs. What it stores must be exactly what the plain algorithm
// stores: one game after the other, one row at a time, segments built by
// adding ids to bitmaps one by one and run-optimized. This file holds that plain algorithm
// and compares every row of every table the import writes, byte for byte.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "core/packed.h"
#include "core/records.h"
#include "core/replay.h"
#include "store/internal/batch_rows.h"
#include "store/internal/position_map.h"
#include "store/internal/replay_batch.h"
#include "store/internal/segment.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "store/records.h"
#include "support/db_internals.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// The plain import of one batch into `db`, with the counters in `meta`.
void reference_batch(Db& db, const std::vector<pgn::ParsedGame>& games,
                     std::unordered_map<uint64_t, uint32_t>& known) {
  // One transaction covers the whole batch, so rows and counters become visible together. The
  // inner block closes the tables before the commit. A failed ASSERT returns from this function
  // only, before the commit is reached.
  auto txn = store::DbInternals::store(db).begin_write().value();
  {
    auto meta = txn.open_table(tables::kMeta).value();
    // The counters are stored as 64-bit values but ids have 32 bits. Both continue from the
    // previous batch, so ids keep rising across batches and imports.
    uint32_t next_game = static_cast<uint32_t>(read_meta(meta, meta_keys::kNextGameId).value());
    uint32_t next_position = static_cast<uint32_t>(read_meta(meta, meta_keys::kNextPositionId).value());
    uint64_t occurrences = read_meta(meta, meta_keys::kOccurrences).value();
    auto games_t = txn.open_table(tables::kGames).value();
    auto tree_t = txn.open_table(tables::kGameTree).value();
    auto date_t = txn.open_table(tables::kGameDate).value();
    auto player_t = txn.open_table(tables::kIdxPlayer).value();
    auto rating_t = txn.open_table(tables::kIdxRating).value();
    auto eco_t = txn.open_table(tables::kIdxEco).value();
    auto hash_t = txn.open_table(tables::kHash).value();
    auto positions_t = txn.open_table(tables::kPositions).value();
    auto occ_t = txn.open_multimap_table(tables::kOcc).value();
    // The bitmaps live for one batch, which gives at most one new segment per feature or material
    // key and batch. Where the batches are cut therefore shows in the stored rows.
    std::map<uint16_t, Bitmap> features;
    std::map<uint64_t, Bitmap> materials;
    for (const pgn::ParsedGame& game : games) {
      const uint32_t gid = next_game++;
      // The replay stops at the first illegal move, and the record keeps only the moves before it:
      // 1. e4 e5 2. Ke3 leaves two.
      const core::Replayed r = core::replay_mainline(game.sans);
      const core::GameMeta& m = game.meta;
      ASSERT_TRUE(games_t.insert(gid, encode_game_record(m, r.move_bytes)).has_value());
      // Only annotated games get a tree row; a missing row is how a plain game is recognised.
      if (game.tree) {
        ASSERT_TRUE(tree_t.insert(gid, core::encode_game_tree(*game.tree)).has_value());
      }
      // Date and rating rows are written for every game, even with no usable date or rating,
      // whereas an empty name or ECO code gets no row.
      ASSERT_TRUE(date_t.insert(date_key(m.date, gid), gid).has_value());
      if (!m.white.empty()) {
        ASSERT_TRUE(player_t.insert(player_key(m.white, m.date, gid), gid).has_value());
      }
      // If both names lower-case to the same text, this key equals White's and the insert meets an
      // existing row with the same game id. The table then holds one player row for the game, and
      // the sorted run must likewise contain it once.
      if (!m.black.empty()) {
        ASSERT_TRUE(player_t.insert(player_key(m.black, m.date, gid), gid).has_value());
      }
      ASSERT_TRUE(rating_t.insert(rating_key(game_rating(m), gid), gid).has_value());
      if (!m.eco.empty()) {
        ASSERT_TRUE(eco_t.insert(eco_key(m.eco, gid), gid).has_value());
      }
      // An occurrence has 16 bits for the position's index, so positions past the bound are left
      // out of the index although the moves were stored whole above.
      for (size_t i = 0; i < std::min(r.position_infos.size(), kIndexedPositions); ++i) {
        const core::PositionInfo& info = r.position_infos[i];
        // Offers the next free id and learns in one step whether the position is new. If
        // next_position is 7, an unseen position gets 7 and the counter moves to 8; meeting it
        // again gives 7 back and leaves the counter alone.
        auto [it, added] = known.try_emplace(info.zobrist, next_position);
        if (added) {
          const uint32_t pid = next_position++;
          ASSERT_TRUE(hash_t.insert(info.zobrist, pid).has_value());
          ASSERT_TRUE(positions_t.insert(pid, info.setup).has_value());
          // Reached for new positions only, so a position id enters each of its feature bitmaps
          // once, however many games reach it.
          for (uint16_t f : info.features) features[f].add(pid);
          if (auto key = core::packed::material_sig(info.setup)) materials[*key].add(pid);
        }
        // Runs for known positions too. A game that returns to a position adds a second value
        // under the same id: indexes 1 and 5 of game 0 give two occurrences.
        ASSERT_TRUE(occ_t.insert(it->second, occurrence(gid, i)).has_value());
        ++occurrences;
      }
    }
    // Written last, when the counts are final, and in the same transaction as the rows they
    // describe.
    ASSERT_TRUE(meta.insert(meta_keys::kNextGameId, uint64_t{next_game}).has_value());
    ASSERT_TRUE(meta.insert(meta_keys::kNextPositionId, uint64_t{next_position}).has_value());
    ASSERT_TRUE(meta.insert(meta_keys::kOccurrences, occurrences).has_value());
    auto features_t = txn.open_multimap_table(tables::kFeaturesSeg).value();
    for (auto& [f, bitmap] : features) {
      // The serialized bytes depend on the container types inside the bitmap, not just on its ids.
      // Without this step equal sets could differ in the byte comparison.
      roaring_bitmap_run_optimize(bitmap.raw());
      ASSERT_TRUE(features_t.insert(f, bitmap.serialize()).has_value());
    }
    auto material_t = txn.open_multimap_table(tables::kMaterialSeg).value();
    for (auto& [key, bitmap] : materials) {
      roaring_bitmap_run_optimize(bitmap.raw());
      ASSERT_TRUE(material_t.insert(key, bitmap.serialize()).has_value());
    }
  }
  ASSERT_TRUE(txn.commit().has_value());
}

void reference_import(Db& db, const std::string& text, size_t batch) {
  // Loaded from the hash table so that a second import recognises the positions of the first.
  // After that reference_batch keeps the map up to date itself.
  std::unordered_map<uint64_t, uint32_t> known;
  {
    // The block ends the read transaction before the first batch is written.
    auto txn = store::DbInternals::store(db).begin_read().value();
    auto range = txn.open_table(tables::kHash).value().iter().value();
    while (auto item = range.next().value()) known.emplace(item->first.value().value(), item->second.value().value());
  }
  pgn::MemorySource source(text);
  pgn::GameReader reader(source);
  std::vector<pgn::ParsedGame> games;
  for (;;) {
    auto next = reader.next_game().value();
    if (next) games.push_back(std::move(*next));
    // Flushes a full batch, or the remainder at the end of the text. If the last game exactly
    // filled a batch, games is empty at the end and no empty batch is written. The size must equal
    // the one given to the real import, or the segments would be split differently.
    if ((!next && !games.empty()) || games.size() == batch) {
      reference_batch(db, games, known);
      games.clear();
    }
    if (!next) break;
  }
}

// Every entry of a table as (key bytes, value bytes).
template <class Table>
std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rows_of(const Table& table) {
  // Takes raw stored bytes instead of decoded values, so two encodings of the same value count as
  // different.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> out;
  auto range = table.iter().value();
  while (auto item = range.next().value()) {
    auto k = item->first.bytes();
    auto v = item->second.bytes();
    out.push_back({{k.begin(), k.end()}, {v.begin(), v.end()}});
  }
  return out;
}

// The values of every given key of a multimap, with the table's count.
template <class Table, class Key>
std::pair<uint64_t, std::vector<std::vector<uint8_t>>> values_of(const Table& table, const std::set<Key>& keys) {
  // Values come in the table's order for each key. A value that moved to a neighbouring key is
  // noticed because the empty entries then fall in other places.
  std::vector<std::vector<uint8_t>> out;
  for (const Key& key : keys) {
    auto values = table.get(key).value();
    out.push_back({});  // separates the keys
    while (auto v = values.next().value()) {
      auto b = v->bytes();
      out.push_back({b.begin(), b.end()});
    }
  }
  // The total count exposes values under keys that the caller did not ask for, which the loop
  // cannot see.
  return {table.len(), out};
}

void expect_same_rows(const Db& got, const Db& want) {
  auto a = store::DbInternals::store(got).begin_read().value();
  auto b = store::DbInternals::store(want).begin_read().value();
  // Generic because the table definitions have different key and value types; the name tells which
  // table differs.
  auto same_table = [&](const auto& def) {
    EXPECT_EQ(rows_of(a.open_table(def).value()), rows_of(b.open_table(def).value())) << def.name;
  };
  same_table(tables::kMeta);
  same_table(tables::kGames);
  same_table(tables::kGameTree);
  same_table(tables::kGameDate);
  same_table(tables::kIdxPlayer);
  same_table(tables::kIdxRating);
  same_table(tables::kIdxEco);
  same_table(tables::kHash);
  same_table(tables::kPositions);

  // The keys to look up come from the reference database. Extra keys in the imported one still
  // show through the table's count.
  auto meta = b.open_table(tables::kMeta).value();
  const uint64_t positions = read_meta(meta, meta_keys::kNextPositionId).value();
  std::set<uint32_t> ids;
  for (uint32_t p = 0; p < positions; ++p) ids.insert(p);
  std::set<uint16_t> features;
  // Feature keys lie below 768; the white king on e1, for example, is 4 + 128 * 5 = 644. Keys
  // without values simply add an empty group on both sides.
  for (uint16_t f = 0; f < 768; ++f) features.insert(f);
  // Many positions share one material signature, and the set reduces them to one lookup each.
  std::set<uint64_t> materials;
  auto range = b.open_table(tables::kPositions).value().iter().value();
  while (auto item = range.next().value()) materials.insert(*core::packed::material_sig(item->second.value().value()));
  EXPECT_EQ(values_of(a.open_multimap_table(tables::kOcc).value(), ids),
            values_of(b.open_multimap_table(tables::kOcc).value(), ids));
  EXPECT_EQ(values_of(a.open_multimap_table(tables::kFeaturesSeg).value(), features),
            values_of(b.open_multimap_table(tables::kFeaturesSeg).value(), features));
  EXPECT_EQ(values_of(a.open_multimap_table(tables::kMaterialSeg).value(), materials),
            values_of(b.open_multimap_table(tables::kMaterialSeg).value(), materials));
}

TEST(ImportRows, SameRowsAsOneRowAtATime) {
  // Random games, some repeated (positions known from an earlier batch or
  // met twice in one), annotated games, a game cut short, one without
  // moves, and a game whose two names give one player key.
  std::string text = testing::random_games(150, 31, 40);
  // Repeats the first fifth of the text. The cut is made by bytes and may fall inside a game,
  // whose remaining moves are then missing.
  text += text.substr(0, text.size() / 5);
  // The comment, the variation and the $1 give this game a tree row, and its two names differ only
  // in case.
  text += "[White \"ANAND\"]\n[Black \"anand\"]\n[ECO \"C20\"]\n\n1. e4 {best} e5 (1... c5 2. Nf3) 2. Nf3 $1 Nc6 *\n\n";
  text += "[White \"Short\"]\n\n1. e4 e5 2. Ke3 Nf6 *\n\n";
  text += "[White \"Tags only\"]\n\n*\n\n";
  text += testing::random_games(120, 32, 120);

  // The text holds roughly 300 games, so 1000 puts an import into a single batch, while 37 spreads
  // it over several and makes later batches meet positions stored by earlier ones.
  for (uint32_t batch : {1000u, 37u}) {
    testing::TempDir dir;
    auto got = testing::open_db(dir.file("got.zelk"));
    auto want = testing::open_db(dir.file("want.zelk"));
    // The second import starts from the positions of the first.
    for (int round = 0; round < 2; ++round) {
      testing::import_text(*got, text, batch);
      reference_import(*want, text, batch);
    }
    // Compared only after both rounds, when the tables hold what two imports have added.
    expect_same_rows(*got, *want);
    EXPECT_TRUE(testing::consistent(*got));
  }
}

// Every run is strictly ascending in its table's own order (byte order for
// text, numeric order for integers; key then value for the multimaps), as
// insert_sorted requires, also with names beyond ASCII and repeated games.
template <class K, class V, class Run>
void expect_ascending(const Run& run, bool multimap, const char* name) {
  // Starts at the second row, so an empty run or a run of one row passes.
  for (size_t i = 1; i < run.size(); ++i) {
    auto c = zelk::Value<K>::compare(zelk::Value<K>::as_bytes(run[i - 1].first), zelk::Value<K>::as_bytes(run[i].first));
    // In a multimap equal keys are allowed as long as the values rise. In a plain table an equal
    // key leaves c at 0 and fails below, so this also rules out duplicate keys.
    if (multimap && c == 0) {
      c = zelk::Value<V>::compare(zelk::Value<V>::as_bytes(run[i - 1].second), zelk::Value<V>::as_bytes(run[i].second));
    }
    ASSERT_TRUE(c < 0) << name << " at " << i;
  }
}

TEST(ImportRows, RunsAreSortedInTheTablesOrder) {
  std::string text;
  const char* names[] = {"Zoë", "zoe", "ÉCOLE", "école", "Ärger", "Anand", "anand", "\xFF\xFE", "~", ""};
  // The indexes make awkward rows: for i = 0 and i = 5 both players have the same name, for i = 3
  // Black's name is empty and for i = 9 White's is. Every fourth game has no usable date and every
  // fifth no ECO code. Names recur every ten games, so the game id has to settle the order of
  // otherwise equal keys.
  for (int i = 0; i < 40; ++i) {
    text += fmt::format("[White \"{}\"]\n[Black \"{}\"]\n[Date \"{}\"]\n[ECO \"{}\"]\n[WhiteElo \"{}\"]\n\n1. e4 e5 2. Nf3 *\n\n",
                        names[i % 10], names[(i * 3) % 10], i % 4 ? "2001.??.??" : "?", i % 5 ? "B1" : "", 1000 + 37 * i);
  }
  text += testing::random_games(30, 41, 50);
  pgn::MemorySource source(text);
  pgn::GameReader reader(source);
  std::vector<pgn::ParsedGame> games;
  while (auto next = reader.next_game().value()) games.push_back(std::move(*next));
  PositionMap known;
  BatchWork work;
  BatchRows rows;
  // Has to run first: it fills work.replay and rows.setups, which are then passed on to
  // prepare_batch_rows.
  replay_batch(games, known, work.replay, rows.setups);
  // 4,000,000,000 lies beyond the signed 32-bit range, and adding the 70 games of this batch still
  // stays below the unsigned limit of 4,294,967,295.
  prepare_batch_rows(games, 4000000000u, 7, work, rows);
  // The template arguments are the key and value types of the table, since they decide the
  // comparison: text by bytes, integers by number.
  expect_ascending<uint32_t, zelk::Bytes>(rows.games, false, "games");
  expect_ascending<zelk::Text, uint32_t>(rows.dates, false, "dates");
  expect_ascending<zelk::Text, uint32_t>(rows.players, false, "players");
  expect_ascending<zelk::Text, uint32_t>(rows.ratings, false, "ratings");
  expect_ascending<zelk::Text, uint32_t>(rows.ecos, false, "ecos");
  expect_ascending<uint32_t, zelk::Bytes>(rows.positions, false, "positions");
  expect_ascending<uint64_t, uint32_t>(rows.hash, false, "hash");
  // From here on the runs belong to multimaps, where one position, feature or material key may
  // have several values.
  expect_ascending<uint32_t, uint64_t>(rows.occ, true, "occ");
  expect_ascending<uint16_t, zelk::Bytes>(rows.features, true, "features");
  expect_ascending<uint64_t, zelk::Bytes>(rows.materials, true, "materials");
  // A game has a record whatever its names, date or moves, so none may be missing from the run.
  EXPECT_EQ(rows.games.size(), games.size());
  // A position gets one hash row when it is first met, so the rows must match the number of new
  // positions.
  EXPECT_EQ(rows.hash.size(), rows.new_positions);
}

}  // namespace
}  // namespace store
