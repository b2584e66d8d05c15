// The main database's file operations: emptying, archiving and swapping a
// downloaded file in; the archive folder; the user's tutor folders.
#include <cstdlib>

#include "base/durable_file.h"
#include "base/unicode.h"
#include "server/db_manager.h"
#include "server/file_ops.h"
#include "store/db.h"

namespace server {

namespace fs = std::filesystem;

namespace {

fs::path archive_folder_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  // A bare file name such as main.zelk has an empty parent, so its archive becomes ./archive.
  if (parent.empty()) parent = ".";
  return parent / "archive";
}

// Moves `file` into `folder` as "{stem}-{seconds}.zelk", or with "-1", "-2",
// ... after the seconds when that name is taken (two archivings within one
// second): the rename never replaces an earlier archive.
Result<fs::path> move_into_archive(const fs::path& file, const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(files::message(ec));
  const std::string base_name = stem + "-" + std::to_string(files::unix_seconds());
  for (unsigned k = 0;; ++k) {
    // The rename itself tests whether a name is free, so no other archiving can slip in between a
    // check and the move. For stem main at second 1700000000 the tries run main-1700000000.zelk,
    // main-1700000000-1.zelk, main-1700000000-2.zelk.
    const fs::path target = folder / (k == 0 ? base_name + ".zelk" : base_name + "-" + std::to_string(k) + ".zelk");
    const std::error_code moved = files::rename_noreplace(file, target);
    if (!moved) {
      (void)base::sync_folder(folder);
      (void)base::sync_folder(file.parent_path());
      return target;
    }
    // Only a taken name earns another try; a different error ends the loop at once, and the bound
    // on k ends it when names stay taken.
    if (moved != std::errc::file_exists || k >= 100000) return base::fail(files::message(moved));
  }
}

std::optional<fs::path> folder_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // Unset, empty and invalid UTF-8 all count as no override, so the caller falls back to a path
  // beside the main file.
  if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

}  // namespace

const store::Db* DbManager::main_handle() const {
  // The cache entry can be missing after a swap that failed half way; active_ may then still hold
  // the old handle, and a job may be marked on it.
  if (auto it = cache_.find(main_.first); it != cache_.end()) return it->second.get();
  return active_name_ == main_.first ? active_.get() : nullptr;
}

Result<void> DbManager::refuse_when_main_in_use() const {
  const store::Db* main = main_handle();
  if (main && users_->contains(main)) {
    return base::fail(std::string("de referentie-database is in gebruik door een lopende taak"));
  }
  return {};
}

void DbManager::put_main(std::shared_ptr<store::Db> db) {
  // Copied before the move below, so the cache and active_ share one handle when the main database
  // is active.
  if (active_name_ == main_.first) active_ = db;
  cache_[main_.first] = std::move(db);
}

Result<void> DbManager::delete_main() {
  // Has to come before the erase: with another database active, the cache is the only place where
  // main_handle finds the handle to check.
  TRY_VOID(refuse_when_main_in_use());
  cache_.erase(main_.first);
  if (files::exists(main_.second)) {
    std::error_code ec;
    fs::remove(main_.second, ec);
    if (ec) return base::fail(files::message(ec));
    (void)base::sync_folder(main_.second.parent_path());
  }
  auto db = store::Db::open(main_.second.string());
  if (!db) return base::fail(db.error().to_string());
  put_main(*std::move(db));
  return {};
}

Result<fs::path> DbManager::archive_main() {
  TRY_VOID(refuse_when_main_in_use());
  cache_.erase(main_.first);
  // Unlike in delete_main, a missing file is an error here, as there is nothing to archive.
  if (!files::exists(main_.second)) return base::fail(std::string("database bestaat niet"));
  fs::path archived = TRY(move_into_archive(main_.second, archive_folder_of(main_.second), main_.first));
  auto db = store::Db::open(main_.second.string());
  if (!db) return base::fail(db.error().to_string());
  put_main(*std::move(db));
  return archived;
}

Result<std::optional<fs::path>> DbManager::archive_existing(const fs::path& path) {
  // No file is a success with an empty optional, so replacing a database that is not there yet
  // goes on without an archive.
  if (!files::exists(path)) return std::optional<fs::path>();
  const std::string raw = path.stem().string();
  const std::string stem = raw.empty() || !base::is_valid_utf8(raw) ? std::string("database") : raw;
  return std::optional<fs::path>(TRY(move_into_archive(path, archive_folder_of(path), stem)));
}

Result<std::optional<fs::path>> DbManager::replace_main(const fs::path& incoming) {
  cache_.erase(main_.first);
  auto archived = TRY(archive_existing(main_.second));
  std::error_code ec;
  // The old file has to be archived by now, because this rename would replace it. It fails across
  // file systems, so incoming must lie on the same one as the main file.
  fs::rename(incoming, main_.second, ec);
  if (ec) return base::fail(files::message(ec));
  (void)base::sync_folder(main_.second.parent_path());
  auto db = store::Db::open(main_.second.string());
  if (!db) return base::fail(db.error().to_string());
  put_main(*std::move(db));
  return archived;
}

Result<std::optional<fs::path>> DbManager::replace_puzzles(const fs::path& incoming) {
  const fs::path path = puzzles_path_for(main_.second);
  auto archived = TRY(archive_existing(path));
  std::error_code ec;
  fs::rename(incoming, path, ec);
  if (ec) return base::fail(files::message(ec));
  (void)base::sync_folder(path.parent_path());
  auto db = store::Db::open(path.string());
  if (!db) return base::fail(db.error().to_string());
  // The puzzle database has its own pointer outside cache_, so this is the only handle to swap,
  // whichever database is active.
  puzzles_ = *std::move(db);
  return archived;
}

fs::path DbManager::tabiyas_dir() const {
  if (auto dir = folder_from_env("MAROLIN_TABIYAS_DIR")) return *dir;
  // Works on a copy, since replace_extension changes the path in place: /data/main.zelk gives
  // /data/main.tabiyas.
  fs::path p = main_.second;
  return p.replace_extension("tabiyas");
}

fs::path DbManager::structures_dir() const {
  if (auto dir = folder_from_env("MAROLIN_STRUCTURES_DIR")) return *dir;
  fs::path p = main_.second;
  return p.replace_extension("structures");
}

}  // namespace server
