// The database manager's catalogue: opening, looking databases up by name,
// listing, creating, renaming and deleting collections, and the marks of
// the databases running jobs work on.
#include "server/db_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/durable_file.h"
#include "base/unicode.h"
#include "server/file_ops.h"
#include "store/db.h"

namespace server {

namespace fs = std::filesystem;

// ---- job marks ----

void DbUsers::add(const store::Db* db) {
  std::lock_guard lock(mutex_);
  ++counts_[db];
}

void DbUsers::remove(const store::Db* db) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(db);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

bool DbUsers::contains(const store::Db* db) const {
  std::lock_guard lock(mutex_);
  return counts_.contains(db);
}

JobDb::JobDb(std::shared_ptr<store::Db> db, std::shared_ptr<DbUsers> users)
    : db_(std::move(db)), users_(std::move(users)) {
  if (db_ && users_) users_->add(db_.get());
}

JobDb& JobDb::operator=(JobDb&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::move(other.db_);
    users_ = std::move(other.users_);
  }
  return *this;
}

JobDb::~JobDb() { release(); }

void JobDb::release() {
  // The mark goes before the handle: the handle keeps the address from
  // being reused while the mark names it.
  if (db_ && users_) users_->remove(db_.get());
  users_.reset();
  db_.reset();
}

JobDb DbManager::job_db(std::shared_ptr<store::Db> db) const { return JobDb(std::move(db), users_); }

// ---- opening ----

DbManager::~DbManager() = default;

Result<DbManager> DbManager::open_main(const fs::path& main, const fs::path& collections) {
  auto m = open_main_with_progress(main, collections, [](double) {});
  if (!m) return base::fail(std::move(m).error().text);
  return *std::move(m);
}

namespace {

OpenFailure open_failure(const store::Error& e, const fs::path& file) {
  return OpenFailure{e.to_string(), file, e.already_open()};
}

}  // namespace

base::Result<DbManager, OpenFailure> DbManager::open_main_with_progress(const fs::path& main,
                                                                        const fs::path& collections,
                                                                        const Progress& progress) {
  // The store would fail with the system's bare "No such file or directory".
  const fs::path folder = main.parent_path();
  if (!folder.empty() && !files::exists(folder))
    return base::fail(OpenFailure{"map bestaat niet: " + base::utf8_lossy(folder.native()), main, false});
  fs::path books = main;
  books.replace_extension("books");
  migrate_books(collections, books);

  auto main_db = store::Db::open_with_progress(main.string(), progress);
  if (!main_db) return base::fail(open_failure(main_db.error(), main));
  const fs::path puzzles = puzzles_path_for(main);
  auto puzzles_db = store::Db::open(puzzles.string());
  if (!puzzles_db) return base::fail(open_failure(puzzles_db.error(), puzzles));  // drops the main handle
  return assemble(main, collections, *std::move(main_db), *std::move(puzzles_db));
}

Result<DbManager> DbManager::over_open_main(const fs::path& main, const fs::path& collections,
                                            std::shared_ptr<store::Db> main_db) {
  auto puzzles_db = store::Db::open(puzzles_path_for(main).string());
  if (!puzzles_db) return base::fail(puzzles_db.error().to_string());  // drops the main handle
  return assemble(main, collections, std::move(main_db), *std::move(puzzles_db));
}

DbManager DbManager::assemble(const fs::path& main, const fs::path& collections, std::shared_ptr<store::Db> main_db,
                              std::shared_ptr<store::Db> puzzles_db) {
  const std::string name = db_name(main);
  fs::path books = main;
  books.replace_extension("books");

  DbManager m;
  m.main_ = {name, main};
  m.dir_ = collections;
  m.books_dir_ = std::move(books);
  m.active_name_ = name;
  m.active_ = main_db;
  m.puzzles_ = std::move(puzzles_db);
  m.cache_.emplace(name, std::move(main_db));
  m.users_ = std::make_shared<DbUsers>();
  return m;
}

// ---- failed writes ----

void DbManager::reopen_failed() {
  // Asked on every hand-out of a handle: only a handle whose write failed,
  // and that no job holds, costs more than a look at its state (its path
  // may read the books index).
  auto failed = [this](const std::shared_ptr<store::Db>& handle) {
    return handle && handle->write_failed() && !users_->contains(handle.get());
  };
  // True when `handle` was replaced by a fresh one.
  auto reopen = [](std::shared_ptr<store::Db>& handle, const fs::path& path) {
    handle->release_failed_file();
    auto fresh = store::Db::open_existing(path.string());
    if (!fresh) return false;
    handle = *std::move(fresh);
    return true;
  };
  for (auto& [name, handle] : cache_) {
    if (!failed(handle)) continue;
    const store::Db* old = handle.get();
    auto path = path_for(name);
    if (path && reopen(handle, *path) && active_.get() == old) active_ = handle;
  }
  // The active handle is the cache's, but after a failed swap of the main
  // file it may stand alone.
  if (failed(active_))
    if (auto path = path_for(active_name_); path && reopen(active_, *path)) cache_[active_name_] = active_;
  if (failed(puzzles_)) reopen(puzzles_, puzzles_path_for(main_.second));
}

// ---- lookups ----

Result<fs::path> DbManager::path_for(const std::string& name) const {
  if (name == main_.first) return main_.second;
  if (!files::is_plain_name(name)) return base::fail(std::string(files::kBadName));
  if (is_book(name)) return books_dir_ / (name + ".zelk");
  return dir_ / (name + ".zelk");
}

Result<std::shared_ptr<store::Db>> DbManager::get(const std::string& name) {
  reopen_failed();
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  const fs::path path = TRY(path_for(name));
  if (!files::exists(path)) return base::fail(std::string("database bestaat niet"));
  auto db = store::Db::open(path.string());
  if (!db) return base::fail(db.error().to_string());
  cache_[name] = *db;
  return *std::move(db);
}

bool DbManager::opened_as(const std::string& name, const store::Db* db) const {
  auto it = cache_.find(name);
  return it != cache_.end() && it->second.get() == db;
}

Result<void> DbManager::select(const std::string& name) {
  auto db = TRY(get(name));
  active_ = std::move(db);
  active_name_ = name;
  return {};
}

std::vector<std::string> DbManager::list() const {
  std::vector<std::string> names{main_.first};
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".zelk") names.push_back(db_name(p));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- collections ----

Result<std::string> DbManager::new_name(std::string_view name, const fs::path& folder) const {
  std::string clean = sanitize_db_name(name);
  if (clean.empty()) return base::fail(std::string("ongeldige naam"));
  if (clean == main_.first) return base::fail(std::string("naam is gereserveerd"));
  // Beyond the limit the file system would refuse the file with its own
  // "File name too long" (a limit in bytes: a letter with an accent takes
  // two).
  if (const std::size_t longest = files::longest_name(folder); clean.size() > longest)
    return base::fail(fmt::format("naam is te lang: hoogstens {} bytes", longest));
  return clean;
}

Result<std::string> DbManager::create(std::string_view name) {
  std::string clean = TRY(new_name(name, dir_));
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return base::fail(files::message(ec));
  const fs::path path = dir_ / (clean + ".zelk");
  if (files::exists(path)) return base::fail(std::string("database bestaat al"));
  auto db = TRY(files::create_database(path, "database bestaat al"));
  cache_[clean] = std::move(db);
  return clean;
}

Result<std::string> DbManager::delete_db(const std::string& name) {
  if (name == main_.first) return base::fail(std::string("de referentie-database kan niet verwijderd worden"));
  const fs::path path = TRY(path_for(name));
  if (!files::exists(path)) return base::fail(std::string("database bestaat niet"));
  if (active_name_ == name) {
    auto main_db = TRY(get(main_.first));
    active_ = std::move(main_db);
    active_name_ = main_.first;
  }
  cache_.erase(name);
  // A book leaves the index before its file goes: a crash in between leaves
  // a stray file, never an index entry without its book.
  std::optional<std::string> book_title;
  for (const auto& [key, title] : load_books()) {
    if (key == name) book_title = title;
  }
  if (book_title) TRY_VOID(unregister_book(name));
  std::error_code ec;
  if (!fs::remove(path, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (book_title) (void)register_book(name, *book_title);
    return base::fail(files::message(ec));
  }
  (void)base::sync_folder(path.parent_path());
  return active_name_;
}

Result<std::string> DbManager::rename(const std::string& old_name, std::string_view new_name_text) {
  if (old_name == main_.first) return base::fail(std::string("de referentie-database kan niet hernoemd worden"));
  // A book's file would move into the collections folder and leave its
  // index entry behind, naming a book that no longer exists.
  if (is_book(old_name)) return base::fail(std::string("een boek kan niet hernoemd worden"));
  std::string clean = TRY(new_name(new_name_text, dir_));
  const fs::path from = TRY(path_for(old_name));
  const fs::path to = dir_ / (clean + ".zelk");
  if (!files::exists(from)) return base::fail(std::string("database bestaat niet"));
  if (files::exists(to)) return base::fail(std::string("doelnaam bestaat al"));
  if (auto ec = files::rename_noreplace(from, to)) {
    return base::fail(ec == std::errc::file_exists ? std::string("doelnaam bestaat al") : files::message(ec));
  }
  (void)base::sync_folder(dir_);
  if (auto it = cache_.find(old_name); it != cache_.end()) {
    auto handle = std::move(it->second);
    cache_.erase(it);
    cache_[clean] = std::move(handle);
  }
  if (active_name_ == old_name) active_name_ = clean;
  return clean;
}

}  // namespace server
