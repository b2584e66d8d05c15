/*
 * Names the opening of the stored games from their moves and brings the ECO index into line.
 * reclassify_openings() first collects the ids in one read transaction, then reads the games in a
 * second and gathers encoded rows, which flush() commits in batches of their own. After a complete
 * pass come rebuild_eco_index(), which reads the rows just committed, and last the flag in the
 * meta table, so the flag is never committed ahead of the index it vouches for.
 */
#include "store/reclassify.h"

#include <utility>
#include <vector>

#include "openings/catalog.h"
#include "store/games_query.h"
#include "store/internal/engine.h"
#include "store/internal/games_table.h"
#include "store/internal/reclassify.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "store/records.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"
#include "zelk/write_transaction.h"

namespace store {
namespace {

constexpr size_t kFlushRows = 512;
constexpr uint64_t kProgressEvery = 256;

using Batch = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

Result<void> flush(const zelk::Database& store, Batch& batch) {
  if (batch.empty()) return {};
  auto txn = TRY(store.begin_write());
  {
    // The inner scope ends the table handle before the transaction is committed.
    auto classes = TRY(txn.open_table(tables::kOpeningClass));
    for (const auto& [id, bytes] : batch) TRY(classes.insert(id, zelk::ByteView(bytes)));
  }
  TRY_VOID(txn.commit());
  // Cleared only after a successful commit; on an error the rows stay in the batch and the error
  // goes to the caller.
  batch.clear();
  return {};
}

}  // namespace

Result<ReclassifyResult> reclassify_openings(const zelk::Database& store, const ReclassifyProgress& progress) {
  std::vector<uint32_t> ids;
  {
    auto txn = TRY(store.begin_read());
    auto games = TRY(txn.open_table(tables::kGames));
    ids.reserve(games.len());
    auto range = TRY(games.iter());
    for (;;) {
      auto row = TRY(range.next());
      if (!row) break;
      ids.push_back(TRY(row->first.value()));
    }
  }
  ReclassifyResult result;
  result.total = ids.size();
  Batch batch;
  batch.reserve(kFlushRows);

  {
    // One snapshot for the whole loop: games deleted meanwhile are still
    // classified (their ids are never reused, so the row harms nothing).
    auto txn = TRY(store.begin_read());
    auto games = TRY(txn.open_table(tables::kGames));
    for (uint64_t i = 1; i <= ids.size(); ++i) {
      uint32_t id = ids[i - 1];
      auto game = TRY(read_game(games, id));
      // An id whose game is gone from the second snapshot is passed over, yet still counts in the
      // total and in the progress.
      if (game) {
        if (auto opening = openings::classify(game->moves)) {
          batch.emplace_back(id, encode_opening_class(OpeningClass{opening->eco, opening->name}));
          ++result.classified;
        }
      }
      if (batch.size() >= kFlushRows) TRY_VOID(flush(store, batch));
      // Counting from 1 makes `i` the number of games examined: with 600 games the callback runs
      // at 256 and 512, and not at the end.
      if (i % kProgressEvery == 0 && progress && !progress(i, result.total)) {
        result.cancelled = true;
        break;
      }
    }
  }
  // Written also after a cancel: what was classified is kept.
  TRY_VOID(flush(store, batch));
  // After a cancel the index and the flag stay as they were before the pass.
  if (result.cancelled) return result;

  TRY_VOID(rebuild_eco_index(store));
  auto txn = TRY(store.begin_write());
  {
    auto meta = TRY(txn.open_table(tables::kMeta));
    TRY(meta.insert(meta_keys::kOpeningsClassified, uint64_t{1}));
  }
  TRY_VOID(txn.commit());
  return result;
}

Result<void> rebuild_eco_index(const zelk::Database& store) {
  auto txn = TRY(store.begin_write());
  {
    TRY(txn.delete_table(tables::kIdxEco));
    auto games = TRY(txn.open_table(tables::kGames));
    auto classes = TRY(txn.open_table(tables::kOpeningClass));
    auto eco = TRY(txn.open_table(tables::kIdxEco));
    auto range = TRY(games.iter());
    for (;;) {
      auto row = TRY(range.next());
      if (!row) break;
      uint32_t id = TRY(row->first.value());
      std::string code;
      // The header's ECO counts only where no class row exists; a class row with an empty code
      // gives no index row.
      auto classified = TRY(classes.get(id));
      if (classified) {
        code = TRY(decode_opening_class(TRY(classified->value()))).eco;
      } else {
        code = TRY(decode_game_record(TRY(row->second.value()))).meta.eco;
      }
      if (!code.empty()) TRY(eco.insert(eco_key(code, id), id));
    }
  }
  // Readers see the whole old index or the whole new one.
  TRY_VOID(txn.commit());
  return {};
}


Result<ReclassifyResult> reclassify_openings(Db& db, const ReclassifyProgress& progress) {
  return reclassify_openings(engine_of(db), progress);
}

Result<void> rebuild_eco_index(Db& db) { return rebuild_eco_index(engine_of(db)); }

}  // namespace store
