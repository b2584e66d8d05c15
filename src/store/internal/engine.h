// The store engine underneath a Db, for store's own code: every operation
// of store's public headers reaches its file through engine_of.
#pragma once

#include <memory>
#include <utility>

#include "store/db.h"
#include "store/error.h"
#include "store/internal/engine_error.h"
#include "zelk/database.h"

namespace store {

struct Db::Engine {
  explicit Engine(std::unique_ptr<zelk::Database> s) : store(std::move(s)) {}
  std::unique_ptr<zelk::Database> store;
};

struct EngineAccess {
  static zelk::Database& of(const Db& db) { return *db.engine_->store; }
};

// The engine of an open database.
inline zelk::Database& engine_of(const Db& db) { return EngineAccess::of(db); }

}  // namespace store
