// Single-game operations: read a game and its tree, count the database,
// replace a header with its index rows, delete a game with its index rows
// and occurrences.
#include <algorithm>
#include <utility>

#include "core/records.h"
#include "core/replay.h"
#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// The ECO codes a game's idx_eco row may stand under: the classified code
// once a reclassification rebuilt the index, else the header's. Both are
// removed on edit and delete so that no row is left pointing at the game
// (removing an absent key is harmless).
template <class Table>
Result<void> remove_header_rows(const core::GameMeta& m, uint32_t id, const std::optional<OpeningClass>& cls,
                                Table& date_t, Table& player_t, Table& rating_t, Table& eco_t) {
  TRY(date_t.remove(date_key(m.date, id)));
  if (!m.white.empty()) TRY(player_t.remove(player_key(m.white, m.date, id)));
  if (!m.black.empty()) TRY(player_t.remove(player_key(m.black, m.date, id)));
  TRY(rating_t.remove(rating_key(game_rating(m), id)));
  if (!m.eco.empty()) TRY(eco_t.remove(eco_key(m.eco, id)));
  if (cls && !cls->eco.empty() && cls->eco != m.eco) TRY(eco_t.remove(eco_key(cls->eco, id)));
  return {};
}

template <class Table>
Result<void> insert_header_rows(const core::GameMeta& m, uint32_t id, const std::optional<OpeningClass>& cls,
                                Table& date_t, Table& player_t, Table& rating_t, Table& eco_t) {
  TRY(date_t.insert(date_key(m.date, id), id));
  if (!m.white.empty()) TRY(player_t.insert(player_key(m.white, m.date, id), id));
  if (!m.black.empty()) TRY(player_t.insert(player_key(m.black, m.date, id), id));
  TRY(rating_t.insert(rating_key(game_rating(m), id), id));
  // A classified game stays listed under its classified code.
  const std::string& eco = cls ? cls->eco : m.eco;
  if (!eco.empty()) TRY(eco_t.insert(eco_key(eco, id), id));
  return {};
}

template <class Table>
Result<std::optional<GameRecord>> read_record(const Table& games, uint32_t id) {
  auto guard = TRY(games.get(id));
  if (!guard) return std::optional<GameRecord>();
  return std::optional<GameRecord>(TRY(decode_game_record(TRY(guard->value()))));
}

template <class Table>
Result<std::optional<OpeningClass>> read_class(const Table& classes, uint32_t id) {
  auto guard = TRY(classes.get(id));
  if (!guard) return std::optional<OpeningClass>();
  return std::optional<OpeningClass>(TRY(decode_opening_class(TRY(guard->value()))));
}

}  // namespace

Result<std::optional<std::pair<core::GameMeta, std::vector<uint8_t>>>> Db::game(uint32_t id) const {
  using Out = std::optional<std::pair<core::GameMeta, std::vector<uint8_t>>>;
  auto txn = TRY(engine_of(*this).begin_read());
  auto games = TRY(txn.open_table(tables::kGames));
  auto record = TRY(read_record(games, id));
  if (!record) return Out();
  return Out(std::in_place, std::move(record->meta), std::move(record->moves));
}

Result<std::optional<core::GameTree>> Db::game_tree(uint32_t id) const {
  auto txn = TRY(engine_of(*this).begin_read());
  auto trees = TRY(txn.open_table(tables::kGameTree));
  auto guard = TRY(trees.get(id));
  if (!guard) return std::optional<core::GameTree>();
  return std::optional<core::GameTree>(TRY(core::decode_game_tree(TRY(guard->value()))));
}

Result<bool> Db::read_game_tree(uint32_t id, const std::function<void(std::span<const uint8_t>)>& read) const {
  auto txn = TRY(engine_of(*this).begin_read());
  auto trees = TRY(txn.open_table(tables::kGameTree));
  auto guard = TRY(trees.get(id));
  if (!guard) return false;
  read(TRY(guard->value()));
  return true;
}

Result<std::optional<OpeningClass>> Db::classified_opening(uint32_t id) const {
  auto txn = TRY(engine_of(*this).begin_read());
  auto classes = TRY(txn.open_table(tables::kOpeningClass));
  return read_class(classes, id);
}

Result<DbStats> Db::stats() const {
  auto txn = TRY(engine_of(*this).begin_read());
  auto meta = TRY(txn.open_table(tables::kMeta));
  auto games = TRY(txn.open_table(tables::kGames));
  DbStats s;
  s.games = games.len();
  s.unique_positions = TRY(read_meta(meta, meta_keys::kNextPositionId));
  s.occurrences = TRY(read_meta(meta, meta_keys::kOccurrences));
  return s;
}

Result<void> Db::for_each_game(const GameVisitor& visitor) const {
  auto txn = TRY(engine_of(*this).begin_read());
  auto games = TRY(txn.open_table(tables::kGames));
  auto range = TRY(games.iter());
  while (auto item = TRY(range.next())) {
    const uint32_t id = TRY(item->first.value());
    GameRecord r = TRY(decode_game_record(TRY(item->second.value())));
    if (!TRY(visitor(id, r.meta, r.moves))) break;
  }
  return {};
}

Result<bool> Db::update_meta(uint32_t id, core::GameMeta meta) {
  {
    auto txn = TRY(engine_of(*this).begin_read());
    auto games = TRY(txn.open_table(tables::kGames));
    if (!TRY(read_record(games, id))) return false;
  }
  auto txn = TRY(engine_of(*this).begin_write());
  {
    auto games = TRY(txn.open_table(tables::kGames));
    auto date_t = TRY(txn.open_table(tables::kGameDate));
    auto player_t = TRY(txn.open_table(tables::kIdxPlayer));
    auto rating_t = TRY(txn.open_table(tables::kIdxRating));
    auto eco_t = TRY(txn.open_table(tables::kIdxEco));
    auto classes = TRY(txn.open_table(tables::kOpeningClass));
    // Read again inside the write transaction: a deletion that committed
    // since the first read must not be undone by writing the rows back.
    auto old = TRY(read_record(games, id));
    if (!old) return false;  // dropping the transaction abandons it
    auto cls = TRY(read_class(classes, id));
    TRY_VOID(remove_header_rows(old->meta, id, cls, date_t, player_t, rating_t, eco_t));
    TRY(games.insert(id, encode_game_record(meta, old->moves)));
    TRY_VOID(insert_header_rows(meta, id, cls, date_t, player_t, rating_t, eco_t));
  }
  TRY_VOID(txn.commit());
  return true;
}

Result<bool> Db::delete_game(uint32_t id) {
  std::optional<GameRecord> record;
  {
    auto txn = TRY(engine_of(*this).begin_read());
    auto games = TRY(txn.open_table(tables::kGames));
    record = TRY(read_record(games, id));
    if (!record) return false;
  }
  // The positions the import indexed for this game, recomputed from its
  // own moves (replaying outside the write transaction).
  core::Replayed replay = core::replay_mainline(core::decode_moves(record->moves));

  auto txn = TRY(engine_of(*this).begin_write());
  {
    auto games = TRY(txn.open_table(tables::kGames));
    auto trees = TRY(txn.open_table(tables::kGameTree));
    auto date_t = TRY(txn.open_table(tables::kGameDate));
    auto player_t = TRY(txn.open_table(tables::kIdxPlayer));
    auto rating_t = TRY(txn.open_table(tables::kIdxRating));
    auto eco_t = TRY(txn.open_table(tables::kIdxEco));
    auto hash = TRY(txn.open_table(tables::kHash));
    auto occ = TRY(txn.open_multimap_table(tables::kOcc));
    auto classes = TRY(txn.open_table(tables::kOpeningClass));
    // The header may have been edited since the first read: remove the rows
    // of the header as it stands now.
    auto current = TRY(read_record(games, id));
    if (!current) return false;
    auto cls = TRY(read_class(classes, id));
    TRY_VOID(remove_header_rows(current->meta, id, cls, date_t, player_t, rating_t, eco_t));
    const size_t indexed = std::min(replay.position_infos.size(), kIndexedPositions);
    for (size_t i = 0; i < indexed; ++i) {
      auto pid = TRY(hash.get(replay.position_infos[i].zobrist));
      if (!pid) continue;
      TRY(occ.remove(TRY(pid->value()), occurrence(id, i)));
    }
    TRY(trees.remove(id));
    TRY(games.remove(id));
  }
  TRY_VOID(txn.commit());
  return true;
}

}  // namespace store
