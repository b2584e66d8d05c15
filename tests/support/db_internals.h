// The tests' and benchmarks' way into a game database: the store engine
// under a Db, and a Db over an engine a test or benchmark opened itself (an
// in-memory or crash-simulating backend, a file read in place, another
// cache budget). Only tests and benchmarks include this; the program
// reaches a database through store::Db alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/tables.h"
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
};

}  // namespace store
