// The PGN import job: its target, the blocking import, discarding an
// emptied new target, the input file and the start-position cache.
#include "server/import_job.h"

#include <exception>
#include <memory>
#include <utility>

#include "store/db.h"

namespace server {

namespace {

// Whether `db` is the active database; `dbs` is held only for the look.
bool is_active(AppState& state, const store::Db* db, const std::string& name) {
  auto dbs = state.dbs.lock();
  return dbs->active().get() == db || dbs->active_name() == name;
}

// Deletes a cancelled import's target that held no games before, unless
// the manager no longer knows the job's own database under that name (the
// user renamed, deleted or replaced it during the import): deleting by
// name would then remove a database the import never touched. True when
// the target is gone.
bool discard(AppState& state, const ImportTarget& target) {
  auto dbs = state.dbs.lock();
  if (!dbs->opened_as(target.name, target.db.handle().get())) return false;
  return dbs->delete_db(target.name).has_value();
}

// Removes the input file when the job owns it, on every way out of the job.
struct InputFile {
  explicit InputFile(PgnFile f) : file(std::move(f)) {}
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { remove_owned(file); }
  PgnFile file;
};

// The import itself, on a blocking thread. A panic inside it becomes the
// job's error here, so the job still tidies up after it.
Result<store::ImportStats> run_import(AppState& state, ImportProgress& record, const std::string& path,
                                      store::Db& db, const std::string& name, uint32_t batch_size) {
  try {
    auto source = open_pgn(path);
    if (!source) return base::fail(std::move(source).error().text);
    auto on_progress = [&record](uint32_t games) {
      record.parsed.store(games);
      return !record.cancel.load();
    };
    // A batch the explorer can already see makes a cached start-position
    // answer of this database stale.
    auto on_commit = [&](const store::ImportStats&) {
      if (is_active(state, &db, name)) state.start_cache.clear();
    };
    auto stats = db.import_batched(**source, batch_size, on_progress, on_commit);
    if (!stats) return base::fail(db.failure_text(stats.error()));
    return *stats;
  } catch (const std::exception& e) {
    return base::fail(job_failure_text(e.what()));
  } catch (...) {
    return base::fail(job_failure_text("unknown exception"));
  }
}

}  // namespace

Result<ImportTarget> resolve_import_target(AppState& state, const std::optional<std::string>& name, bool create) {
  ImportTarget target;
  {
    auto dbs = state.dbs.lock();
    dbs->reopen_failed();
    if (name && !name->empty()) {
      target.name = create ? TRY(dbs->create(*name)) : *name;
      target.db = dbs->job_db(TRY(dbs->get(target.name)));
    } else {
      target.name = dbs->active_name();
      target.db = dbs->active_for_job();
    }
  }
  auto stats = target.db->stats();
  target.was_empty = stats && stats->games == 0;
  return target;
}

void spawn_import_job(const Shared& state, JobClaim<ImportProgress> claim, PgnFile file, JobDb target,
                      std::string target_name, bool was_empty, uint32_t batch_size) {
  // The closure lives until the job's record is finished; what it holds
  // moves into the task's own locals, which end with the task's body.
  auto inputs = std::make_shared<std::pair<PgnFile, ImportTarget>>(
      std::move(file), ImportTarget{std::move(target), std::move(target_name), was_empty});
  spawn_job(state, std::move(claim), [state, inputs, batch_size]() -> runtime::Task<Result<ImportResult>> {
    AppState& app = *state;
    ImportProgress& record = app.import;
    InputFile input(std::move(inputs->first));
    ImportTarget target = std::move(inputs->second);
    record.phase.store(2);

    auto work = [&] { return run_import(app, record, input.file.path, *target.db, target.name, batch_size); };
    Result<store::ImportStats> stats = co_await runtime::run_blocking(std::move(work));

    Result<ImportResult> outcome = base::fail(std::string());
    bool discarded = false;
    if (stats) {
      discarded = stats->cancelled && target.was_empty && discard(app, target);
      ImportResult r;
      if (!discarded) {
        r.games = stats->games;
        r.new_positions = stats->new_positions;
        r.occurrences = stats->occurrences;
        r.truncated_games = stats->truncated_games;
        r.partly_indexed_games = stats->partly_indexed_games;
      }
      r.cancelled = stats->cancelled;
      r.discarded = discarded;
      record.parsed.store(r.games);
      outcome = r;
    } else {
      outcome = base::fail(std::move(stats).error());
    }
    // The name check comes after any discard: a discarded active target has
    // made the main database active.
    const bool touched_active = discarded || is_active(app, target.db.handle().get(), target.name);
    target.db = JobDb();  // the database is no longer in use by the job
    // A write that failed (a full disk) has left the target refusing
    // everything until it is opened again.
    app.dbs.lock()->reopen_failed();
    remove_owned(input.file);
    input.file = PgnFile();
    if (touched_active) app.start_cache.clear();
    co_return outcome;
  });
}

}  // namespace server
