// Opening a game database: create or open the store file, create all 21
// tables in one commit on a fresh file, bring an older file up to date one
// committed step at a time, and rebuild the puzzle filters once on files
// that predate them. A read-only open does none of that: it reads the file
// as it is.
#include <utility>

#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/puzzle_filters.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// Creates every table of a fresh file, `meta` first, in one transaction.
Result<void> create_all_tables(zelk::Database& db) {
  namespace t = tables;
  // `upgrade` takes a readable `meta` as proof that the base tables exist and doesn't add those
  // one by one later, so all of them have to arrive in this one commit.
  auto txn = TRY(db.begin_write());
  {
    auto meta = TRY(txn.open_table(t::kMeta));
    // A fresh file has no puzzles to index, so its filters count as built from the start; without
    // this mark the next open would run the backfill.
    TRY(meta.insert(meta_keys::kPuzzleFiltersBuilt, 1));
  }
  { auto x = TRY(txn.open_table(t::kGames)); }
  { auto x = TRY(txn.open_table(t::kGameTree)); }
  { auto x = TRY(txn.open_table(t::kHash)); }
  { auto x = TRY(txn.open_table(t::kPositions)); }
  { auto x = TRY(txn.open_multimap_table(t::kOcc)); }
  { auto x = TRY(txn.open_multimap_table(t::kFeaturesSeg)); }
  { auto x = TRY(txn.open_multimap_table(t::kMaterialSeg)); }
  { auto x = TRY(txn.open_table(t::kGameDate)); }
  { auto x = TRY(txn.open_table(t::kIdxPlayer)); }
  { auto x = TRY(txn.open_table(t::kIdxRating)); }
  { auto x = TRY(txn.open_table(t::kIdxEco)); }
  { auto x = TRY(txn.open_table(t::kPuzzles)); }
  { auto x = TRY(txn.open_multimap_table(t::kPuzzleHash)); }
  { auto x = TRY(txn.open_table(t::kPuzzleByRating)); }
  { auto x = TRY(txn.open_multimap_table(t::kPuzzleByTheme)); }
  { auto x = TRY(txn.open_table(t::kPuzzleThemeCounts)); }
  { auto x = TRY(txn.open_table(t::kSacrifices)); }
  { auto x = TRY(txn.open_table(t::kSacTags)); }
  { auto x = TRY(txn.open_table(t::kSacVerdict)); }
  { auto x = TRY(txn.open_table(t::kOpeningClass)); }
  TRY_VOID(txn.commit());
  return {};
}

// True when a read transaction can open the table (it exists with these
// types). Any failure to open counts as missing.
template <class Def>
Result<bool> table_present(zelk::Database& db, const Def& def) {
  // Failing to begin the read is returned as an error; only the open below turns a failure into
  // false.
  auto txn = TRY(db.begin_read());
  return txn.open_table(def).has_value();
}

template <class Def>
Result<bool> multimap_present(zelk::Database& db, const Def& def) {
  auto txn = TRY(db.begin_read());
  return txn.open_multimap_table(def).has_value();
}

}  // namespace

Db::Db(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Db::~Db() = default;

// Either sign is enough: a failed storage or an engine that needs recovery. `write_failure` looks
// at the storage alone.
bool Db::write_failed() const {
  const auto& mem = engine_of(*this).mem();
  return mem->storage().failed() || mem->needs_recovery();
}

// Gives the first failure the storage recorded, not the latest. An input/output failure yields its
// bare message, other kinds their full text.
std::optional<std::string> Db::write_failure() const {
  auto failure = engine_of(*this).mem()->storage().first_failure();
  if (!failure) return std::nullopt;
  if (failure->is(zelk::StorageError::Kind::Io)) return failure->message();
  return failure->to_string();
}

// A recorded write failure wins over `error`, which may be no more than its consequence; `error`
// is used when none is recorded.
std::string Db::failure_text(const Error& error) const {
  if (auto cause = write_failure()) return "schrijven naar de database mislukt: " + *cause;
  return error.to_string();
}

// Closes the storage only after a write failure and otherwise does nothing. The result of closing
// is dropped, so callers don't learn whether it succeeded.
void Db::release_failed_file() {
  if (!write_failed()) return;
  (void)engine_of(*this).mem()->storage().close();
}

Result<std::shared_ptr<Db>> Db::open(const std::string& path) {
  return open_with_progress(path, [](double) {});
}

namespace {

// `progress` may be empty: the two opens that pass nullptr rely on the test inside the callback.
// The callback owns the function, because it is used after this call has returned.
zelk::Builder builder_for(Db::Progress progress) {
  auto builder = zelk::Database::builder();
  builder.set_cache_size(kCacheBytes);
  builder.set_repair_callback([progress = std::move(progress)](zelk::RepairSession& session) {
    if (progress) progress(session.progress);
  });
  return builder;
}

}  // namespace

// Uses the builder's `open` where `open_with_progress` uses `create`, but it upgrades too, so it
// can write to the file.
Result<std::shared_ptr<Db>> Db::open_existing(const std::string& path) {
  auto database = TRY(builder_for(nullptr).open(path));
  std::shared_ptr<Db> db(new Db(std::make_unique<Engine>(std::move(database))));
  TRY_VOID(db->upgrade());
  return db;
}

// As no upgrade runs, an older file may lack the newer tables, and readers have to allow for that.
Result<std::shared_ptr<Db>> Db::open_read_only(const std::string& path) {
  auto database = TRY(builder_for(nullptr).open_read_only(path));
  return std::shared_ptr<Db>(new Db(std::make_unique<Engine>(std::move(database))));
}

Result<std::shared_ptr<Db>> Db::open_with_progress(const std::string& path, Progress progress) {
  auto database = TRY(builder_for(std::move(progress)).create(path));
  // From here on an early return drops the handle, which closes the file.
  std::shared_ptr<Db> db(new Db(std::make_unique<Engine>(std::move(database))));
  TRY_VOID(db->upgrade());
  return db;
}

// Each step commits by itself, so when one fails the earlier ones stay done and the next open
// carries on from there.
Result<void> Db::upgrade() {
  zelk::Database& s = engine_of(*this);
  if (!TRY(table_present(s, tables::kMeta))) return create_all_tables(s);

  // `present` is worked out before the call, so its read transaction has ended before this write
  // begins. Passing false runs the step without a test.
  auto step = [&](bool present, auto&& create) -> Result<void> {
    if (present) return {};
    auto txn = TRY(s.begin_write());
    TRY_VOID(create(txn));
    TRY_VOID(txn.commit());
    return {};
  };
  // `kPuzzles` answers for `kPuzzleHash` too, as both are created in the same commit.
  TRY_VOID(step(TRY(table_present(s, tables::kPuzzles)), [](auto& txn) -> Result<void> {
    { auto x = TRY(txn.open_table(tables::kPuzzles)); }
    { auto x = TRY(txn.open_multimap_table(tables::kPuzzleHash)); }
    return {};
  }));
  TRY_VOID(step(TRY(table_present(s, tables::kOpeningClass)), [](auto& txn) -> Result<void> {
    auto x = TRY(txn.open_table(tables::kOpeningClass));
    return {};
  }));
  TRY_VOID(step(TRY(table_present(s, tables::kSacTags)), [](auto& txn) -> Result<void> {
    auto x = TRY(txn.open_table(tables::kSacTags));
    return {};
  }));
  TRY_VOID(step(TRY(table_present(s, tables::kSacVerdict)), [](auto& txn) -> Result<void> {
    auto x = TRY(txn.open_table(tables::kSacVerdict));
    return {};
  }));

  bool filters_built;
  {
    auto txn = TRY(s.begin_read());
    auto meta = TRY(txn.open_table(tables::kMeta));
    filters_built = TRY(meta_is(meta, meta_keys::kPuzzleFiltersBuilt, 1));
  }
  // The order is tables, backfill, mark. The mark is committed last, so a failure in between
  // leaves it unset and the next open repeats all three.
  if (!filters_built) {
    TRY_VOID(step(false, [](auto& txn) -> Result<void> {
      { auto x = TRY(txn.open_table(tables::kPuzzleByRating)); }
      { auto x = TRY(txn.open_multimap_table(tables::kPuzzleByTheme)); }
      { auto x = TRY(txn.open_table(tables::kPuzzleThemeCounts)); }
      return {};
    }));
    TRY_VOID(backfill_puzzle_filters(s));
    TRY_VOID(step(false, [](auto& txn) -> Result<void> {
      auto meta = TRY(txn.open_table(tables::kMeta));
      TRY(meta.insert(meta_keys::kPuzzleFiltersBuilt, 1));
      return {};
    }));
  }

  TRY_VOID(step(TRY(table_present(s, tables::kSacrifices)), [](auto& txn) -> Result<void> {
    auto x = TRY(txn.open_table(tables::kSacrifices));
    return {};
  }));
  return {};
}

}  // namespace store
