// The start of every import (import_start.h).
#include "server/import_start.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "server/import_job.h"
#include "server/jobs.h"
#include "server/web_jobs.h"

namespace server {

namespace {

// The number of games for the progress bar; 0 when the file cannot be read.
runtime::Task<uint64_t> count_games(const std::string& path) {
  try {
    // Capturing `path` by reference holds because the caller awaits this task at once, keeping the
    // file's path alive in its own frame until the count is back.
    auto work = [&path] { return count_pgn_file(path); };
    auto counted = co_await runtime::run_blocking(std::move(work));
    // A failed count and a thrown exception both end as 0, so an unreadable file costs the start
    // its total but does not refuse it.
    co_return counted.value_or(0);
  } catch (const std::exception&) {
    co_return 0;
  }
}

// A new book named `name` for the games of `file`.
Result<ImportTarget> new_book(AppState& state, const PgnFile& file, const std::string& name) {
  // The title is read before `dbs` is locked, so file reading does not hold up other users of the
  // manager.
  const std::string title = peek_booktitle(file.path).value_or(name);
  auto dbs = state.dbs.lock();
  auto made = dbs->create_book(name, title);
  if (!made) return base::fail(std::move(made).error());
  // Taken under the same lock as the creation, so nobody can rename or delete the book before the
  // job holds it.
  return ImportTarget{dbs->job_db(made->first), made->second, true};
}

nlohmann::json started(const ImportTarget& target) { return {{"started", true}, {"target", target.name}}; }

}  // namespace

runtime::Task<Result<nlohmann::json>> start_import(Shared state, Result<ImportSource> source,
                                                   ImportDestination destination) {
  // The claim lives in this coroutine's frame: each early co_return below destroys it and so frees
  // the slot.
  auto claim = claim_job(state->import, kImportRunning);
  if (!claim) co_return base::fail(std::move(claim).error());
  if (!source) co_return base::fail(std::move(source).error());
  ImportProgress& record = claim->record();
  record.reset();

  if (auto* local = std::get_if<LocalPgn>(&*source)) {
    auto make = local->make();
    auto file = co_await std::move(make);
    if (!file) co_return base::fail(std::move(file).error());
    auto target = local->book ? new_book(*state, *file, *local->book)
                              : resolve_import_target(*state, destination.db, destination.create);
    if (!target) {
      // No job exists yet to clean up the file, so this path has to.
      remove_owned(*file);
      co_return base::fail(std::move(target).error());
    }
    const uint64_t total = co_await count_games(file->path);
    record.total.store(total);
    // Built before the spawn, which moves out of the target; the web branch below gives the whole
    // target away.
    nlohmann::json answer = started(*target);
    spawn_import_job(state, *std::move(claim), *std::move(file), std::move(target->db), target->name,
                     target->was_empty);
    co_return answer;
  }

  record.phase.store(1);
  auto target = resolve_import_target(*state, destination.db, destination.create);
  if (!target) co_return base::fail(std::move(target).error());
  nlohmann::json answer = started(*target);
  if (auto* address = std::get_if<PgnAddress>(&*source)) {
    spawn_import_url_job(state, *std::move(claim), std::move(address->url), *std::move(target));
  } else {
    // This get cannot throw: of the three alternatives, LocalPgn has returned above and PgnAddress
    // was just ruled out.
    auto& archives = std::get<ChesscomArchives>(*source);
    spawn_chesscom_job(state, *std::move(claim), std::move(archives.username), archives.months,
                       *std::move(target));
  }
  co_return answer;
}

}  // namespace server
