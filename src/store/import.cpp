// Batched PGN import with the position index. Each batch is replayed on the
// data-parallel pool first and then written in one write transaction, so a
// batch is either stored whole with its counters or not at all.
#include <algorithm>
#include <map>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "core/packed.h"
#include "core/records.h"
#include "store/db.h"
#include "store/keys.h"
#include "store/position_map.h"
#include "store/replay_batch.h"
#include "store/segment.h"
#include "store/table_io.h"
#include "store/tables.h"
#include "zelk/zelk.h"

namespace store {
namespace {

constexpr uint32_t kProgressEvery = 500;

}  // namespace

Result<ImportStats> Db::import_batched(pgn::ByteSource& source, uint32_t batch_size, ImportProgress progress) {
  ImportCounters counters;
  {
    auto txn = TRY(store_->begin_read());
    auto meta = TRY(txn.open_table(tables::kMeta));
    counters.next_game_id = static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextGameId)));
    counters.next_position_id = static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextPositionId)));
    counters.occurrences = TRY(read_meta(meta, meta_keys::kOccurrences));
  }

  PositionMap positions(counters.next_position_id);
  if (counters.next_position_id != 0) {
    auto txn = TRY(store_->begin_read());
    auto hash = TRY(txn.open_table(tables::kHash));
    auto range = TRY(hash.iter());
    while (auto item = TRY(range.next())) positions.insert(TRY(item->first.value()), TRY(item->second.value()));
  }

  const uint32_t size = std::max<uint32_t>(batch_size, 1);
  std::vector<pgn::ParsedGame> batch;
  batch.reserve(size);
  ImportStats stats;
  uint32_t read = 0;
  pgn::GameReader reader(source);
  for (;;) {
    auto next = reader.next_game();
    if (!next) return base::fail(Error(std::move(next).error()));
    if (!*next) break;
    batch.push_back(std::move(**next));
    ++read;
    // The cancel test comes first: a batch that has just become full is
    // dropped unstored when the user cancels at this game.
    if (read % kProgressEvery == 0 && progress && !progress(read)) {
      stats.cancelled = true;
      return stats;
    }
    if (batch.size() >= size) {
      TRY_VOID(commit_batch(batch, counters, stats, positions));
      batch.clear();
    }
  }
  if (!batch.empty()) TRY_VOID(commit_batch(batch, counters, stats, positions));
  if (progress) progress(read);
  stats.cancelled = false;
  return stats;
}

Result<void> Db::commit_batch(std::span<const pgn::ParsedGame> games, ImportCounters& counters, ImportStats& stats,
                              PositionMap& positions) {
  std::vector<GameReplay> replays = replay_batch(games, positions);

  // Everything below is staged on copies and applied to the caller's
  // counters, statistics and position map only after the commit, so a
  // failed batch leaves them as they were.
  ImportCounters c = counters;
  ImportStats s = stats;
  std::vector<std::pair<uint64_t, uint32_t>> new_pairs;
  absl::flat_hash_map<uint16_t, Bitmap> feature_segments;
  absl::flat_hash_map<uint64_t, Bitmap> material_segments;
  // Positions new in this batch: the map is only updated after the commit,
  // so look-ups consult both.
  absl::flat_hash_map<uint64_t, uint32_t> batch_positions;
  // Occurrences are written in key order after the games: one pass along
  // the `occ` tree instead of a random walk through it per ply.
  std::vector<std::pair<uint32_t, uint64_t>> occurrences;
  size_t plies = 0;
  for (const GameReplay& r : replays) plies += r.plies();
  occurrences.reserve(plies);

  auto txn = TRY(store_->begin_write());
  {
    auto meta = TRY(txn.open_table(tables::kMeta));
    auto games_t = TRY(txn.open_table(tables::kGames));
    auto date_t = TRY(txn.open_table(tables::kGameDate));
    auto player_t = TRY(txn.open_table(tables::kIdxPlayer));
    auto rating_t = TRY(txn.open_table(tables::kIdxRating));
    auto eco_t = TRY(txn.open_table(tables::kIdxEco));
    auto hash_t = TRY(txn.open_table(tables::kHash));
    auto positions_t = TRY(txn.open_table(tables::kPositions));
    auto occ_t = TRY(txn.open_multimap_table(tables::kOcc));
    auto tree_t = TRY(txn.open_table(tables::kGameTree));

    for (size_t g = 0; g < games.size(); ++g) {
      const pgn::ParsedGame& game = games[g];
      const GameReplay& replay = replays[g];
      const uint32_t gid = c.next_game_id++;
      if (replay.truncated) ++s.truncated_games;

      const core::GameMeta& m = game.meta;
      TRY(games_t.insert(gid, encode_game_record(m, replay.move_bytes)));
      if (game.tree) TRY(tree_t.insert(gid, core::encode_game_tree(*game.tree)));
      TRY(date_t.insert(date_key(m.date, gid), gid));
      if (!m.white.empty()) TRY(player_t.insert(player_key(m.white, m.date, gid), gid));
      if (!m.black.empty()) TRY(player_t.insert(player_key(m.black, m.date, gid), gid));
      TRY(rating_t.insert(rating_key(game_rating(m), gid), gid));
      if (!m.eco.empty()) TRY(eco_t.insert(eco_key(m.eco, gid), gid));

      for (size_t i = 0; i < replay.plies(); ++i) {
        const uint64_t zobrist = replay.zobrist[i];
        uint32_t pid;
        if (auto known = positions.find(zobrist)) {
          pid = *known;
        } else if (auto it = batch_positions.find(zobrist); it != batch_positions.end()) {
          pid = it->second;
        } else {
          pid = c.next_position_id++;
          const std::span<const uint8_t> setup = replay.setup(i);
          batch_positions.emplace(zobrist, pid);
          new_pairs.emplace_back(zobrist, pid);
          TRY(positions_t.insert(pid, setup));
          for (uint16_t f : replay.piece_features(i)) feature_segments[f].add(pid);
          if (auto mk = core::packed::material_sig(setup)) material_segments[*mk].add(pid);
          ++s.new_positions;
        }
        occurrences.emplace_back(pid, (uint64_t{gid} << 16) | (i & 0xFFFF));
        ++c.occurrences;
        ++s.occurrences;
      }
      ++s.games;
    }

    std::sort(occurrences.begin(), occurrences.end());
    for (const auto& [pid, value] : occurrences) TRY(occ_t.insert(pid, value));

    std::sort(new_pairs.begin(), new_pairs.end());
    for (const auto& [zobrist, pid] : new_pairs) TRY(hash_t.insert(zobrist, pid));

    TRY(meta.insert(meta_keys::kNextGameId, uint64_t{c.next_game_id}));
    TRY(meta.insert(meta_keys::kNextPositionId, uint64_t{c.next_position_id}));
    TRY(meta.insert(meta_keys::kOccurrences, c.occurrences));
  }
  {
    auto features_t = TRY(txn.open_multimap_table(tables::kFeaturesSeg));
    for (auto& [feature, bitmap] : feature_segments) TRY(features_t.insert(feature, bitmap.serialize()));
  }
  {
    auto material_t = TRY(txn.open_multimap_table(tables::kMaterialSeg));
    for (auto& [key, bitmap] : material_segments) TRY(material_t.insert(key, bitmap.serialize()));
  }
  TRY_VOID(txn.commit());

  counters = c;
  stats = s;
  for (const auto& [zobrist, pid] : new_pairs) positions.insert(zobrist, pid);
  return {};
}

}  // namespace store
