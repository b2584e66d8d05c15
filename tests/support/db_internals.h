// The tests' and benchmarks' way into a game database: the store engine
// under a Db, a Db over an engine a test or benchmark opened itself (an
// in-memory or crash-simulating backend, another cache budget) or over a
// file read in place, and the few writes of raw rows they make. Only tests
// and benchmarks include this; the program reaches a database through
// store::Db alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "store/sacrifice_records.h"
#include "support/overlay_backend.h"
#include "zelk/builder.h"
#include "zelk/tree_store/page_store/page_memory.h"
#include "zelk/zelk.h"

namespace store {

struct DbInternals {
  static zelk::Database& store(const Db& db) { return *db.engine_->store; }

  // Adds the tables an older file lacks, as Db::open does.
  static Result<std::shared_ptr<Db>> from_store(std::unique_ptr<zelk::Database> store) {
    std::shared_ptr<Db> db(new Db(std::make_unique<Db::Engine>(std::move(store))));
    TRY_VOID(db->upgrade());
    return db;
  }

  // A Db over a backend a test made (an in-memory or crash-simulating
  // one): an empty backend becomes a new database, as Db::open makes one.
  static Result<std::shared_ptr<Db>> open_on_backend(std::unique_ptr<zelk::StorageBackend> backend) {
    auto opened = zelk::Database::builder().create_with_backend(std::move(backend));
    if (!opened) return base::fail(Error(std::move(opened).error()));
    return from_store(std::move(*opened));
  }

  // Whether a read transaction is open on the database (a walk over its
  // games still running, say).
  static bool being_read(const Db& db) { return store(db).tracker()->oldest_live_read_transaction().has_value(); }

  // Takes the database's one writer slot and holds it until the holder
  // aborts it or is reset: every change on the file waits meanwhile.
  static std::optional<zelk::WriteTransaction> hold_writer(const Db& db) { return *store(db).begin_write(); }

  // Stores `bytes` as the record of game `id` as they are, whether they
  // decode or not, in a write transaction of its own.
  static Result<void> put_game_bytes(const Db& db, uint32_t id, std::span<const uint8_t> bytes) {
    auto txn = TRY(store(db).begin_write());
    {
      auto games = TRY(txn.open_table(tables::kGames));
      TRY(games.insert(id, zelk::ByteView(bytes)));
    }
    TRY_VOID(txn.commit());
    return {};
  }

  // Stores each candidate under its key as it is, in one write transaction.
  static Result<void> put_sacrifices(const Db& db, std::span<const SacrificeHit> hits) {
    auto txn = TRY(store(db).begin_write());
    {
      auto table = TRY(txn.open_table(tables::kSacrifices));
      for (const auto& h : hits) {
        const auto bytes = encode_sacrifice_hit(h);
        TRY(table.insert(sacrifice_key(h.game_id, h.ply), zelk::ByteView(bytes)));
      }
    }
    TRY_VOID(txn.commit());
    return {};
  }

  // The database file at `path` read in place (support/overlay_backend.h):
  // whatever opening writes stays in memory and the file is never changed.
  static Result<std::shared_ptr<Db>> open_in_place(const std::string& path, uint64_t cache_bytes = kCacheBytes) {
    auto backend = bench::OverlayBackend::open(path);
    if (!backend)
      return base::fail(Error(zelk::DatabaseError(zelk::StorageError::io(backend.error().code, backend.error().message))));
    auto builder = zelk::Database::builder();
    builder.set_cache_size(cache_bytes);
    auto opened = builder.create_with_backend(std::move(*backend));
    if (!opened) return base::fail(Error(std::move(opened).error()));
    return from_store(std::move(*opened));
  }

  // The blocks of page memory the engine holds in this process.
  static uint64_t page_arena_blocks() { return zelk::page_arena_stats().blocks; }
};

}  // namespace store
