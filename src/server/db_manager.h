// The database manager: the catalogue of the user's game databases. It
// knows the main database (whose path the start-up or the open-database
// command chose), the puzzle database beside it, the named collections in
// the collections folder and the books in the books folder with their index
// books.json; it keeps the databases it opened by name, knows the active
// one, and does every file operation on them: create, rename, delete,
// archive, empty and swap.
//
// Files (every database file ends in ".zelk"):
//   main database          the main path
//   puzzle database        beside it, "{stem}-puzzles.zelk"
//   collection n           <collections>/n.zelk
//   book n                 <main path with extension "books">/n.zelk
//   books index            <books folder>/books.json
//   archived file          <its folder>/archive/"{stem}-{seconds}.zelk"
//
// Names reach file paths, so a name is taken only when it is the main
// database's name or a plain file stem inside its folder: names holding
// "/", "\", NUL, and the names "." and "..", are refused. Nothing outside
// the manager's folders is ever opened, renamed or deleted through a name.
// New database files and the books index appear whole or not at all: a
// database is created under a temporary name and renamed into place, the
// index is written through a synced temporary file.
//
// The manager never closes a database before it moves or removes its file:
// whoever holds the old handle keeps using it (Linux keeps an open file
// alive after a rename or unlink). Only the main database is protected
// from that: while a running job works on it (a JobDb), emptying and
// archiving it are refused.
//
// Thread contract: a DbManager is not thread-safe; the application state
// keeps it behind its `dbs` lock and every call runs with that lock held,
// file operations and database opens included. JobDb tokens may live and
// die on any thread; they take only a small lock of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace store {
class Db;
}

namespace server {

// Failures of the server's operations are one message each, shown to the
// user as they stand.
template <class T>
using Result = base::Result<T, std::string>;

// The name of a database file: its stem, or "database" when it has none or
// the stem is not valid UTF-8.
std::string db_name(const std::filesystem::path& path);

// A name the user typed, cleaned: white space trimmed from both ends, then
// every character that is not a letter or digit (any script), "-" or "_"
// replaced by "_". Empty only for an empty or blank input.
std::string sanitize_db_name(std::string_view name);

// "{stem}-puzzles.zelk" beside the main file ("chess" when it has no stem).
std::filesystem::path puzzles_path_for(const std::filesystem::path& main);

// The user's home folder: $HOME when set and not empty, else the account's
// home folder, else ".".
std::filesystem::path home_base();

// The marks of the databases that running jobs work on.
class DbUsers {
 public:
  void add(const store::Db* db);
  void remove(const store::Db* db);
  bool contains(const store::Db* db) const;

 private:
  mutable std::mutex mutex_;  // a leaf lock: nothing else is taken under it
  std::unordered_map<const store::Db*, int> counts_;
};

// A database handle taken by a running job. While it lives, the manager
// refuses to empty or archive that database; dropping it lifts the mark.
class JobDb {
 public:
  JobDb() = default;
  JobDb(std::shared_ptr<store::Db> db, std::shared_ptr<DbUsers> users);
  JobDb(JobDb&& other) noexcept = default;
  JobDb& operator=(JobDb&& other) noexcept;
  JobDb(const JobDb&) = delete;
  JobDb& operator=(const JobDb&) = delete;
  ~JobDb();

  store::Db& operator*() const { return *db_; }
  store::Db* operator->() const { return db_.get(); }
  const std::shared_ptr<store::Db>& handle() const { return db_; }

 private:
  void release();
  std::shared_ptr<store::Db> db_;
  std::shared_ptr<DbUsers> users_;
};

// One registered book.
struct Book {
  std::string name;
  std::string title;
  bool operator==(const Book&) const = default;
};

// The books index in memory: name → title, in the file's order.
using BookIndex = std::vector<std::pair<std::string, std::string>>;

// Why the main database or its puzzle database did not open.
struct OpenFailure {
  std::string text;            // the store's text, or "map bestaat niet: <folder>"
  std::filesystem::path file;  // the file that did not open
  bool held = false;           // another program holds the file's lock
};

class DbManager {
 public:
  // Receives the main database's repair progress, 0 to 1, on the opening thread.
  using Progress = std::function<void(double)>;

  // Moves an old-style books index (and the book files it names) from the
  // collections folder into the books folder, once; then opens the main
  // database (created when missing) and the puzzle database beside it. The
  // main database is active. Everything runs on the calling thread. A main
  // database whose folder does not exist fails with "map bestaat niet:
  // <folder>" before anything is touched.
  static Result<DbManager> open_main(const std::filesystem::path& main, const std::filesystem::path& collections);
  static base::Result<DbManager, OpenFailure> open_main_with_progress(const std::filesystem::path& main,
                                                                      const std::filesystem::path& collections,
                                                                      const Progress& progress);

  // A manager over a main database the caller has already opened its own
  // way (a tool or benchmark reading a file it must not change). `main` is
  // where the manager takes it to live: its name, its puzzle database
  // (opened or created beside it), books and archive folder follow from it.
  static Result<DbManager> over_open_main(const std::filesystem::path& main, const std::filesystem::path& collections,
                                          std::shared_ptr<store::Db> main_db);

  DbManager(DbManager&&) noexcept = default;
  DbManager& operator=(DbManager&&) noexcept = default;
  ~DbManager();

  // The open database of that name, opened when needed; never creates a
  // file ("database bestaat niet").
  Result<std::shared_ptr<store::Db>> get(const std::string& name);
  // True when the database open under `name` is `db` itself: the name has
  // not been renamed away, deleted or taken by a new file since `db` was
  // handed out. Opens nothing.
  bool opened_as(const std::string& name, const store::Db* db) const;
  // Makes the database active under the name exactly as given.
  Result<void> select(const std::string& name);
  // The main name and the collections (files ending exactly in ".zelk"),
  // sorted by bytes, without duplicates. Books are not listed.
  std::vector<std::string> list() const;
  // A new, empty collection under the cleaned name, which is returned; the
  // active database does not change.
  Result<std::string> create(std::string_view name);
  // Deletes a collection or book (never the main database), making the
  // main database active first when it was the deleted one; returns the
  // active name afterwards.
  Result<std::string> delete_db(const std::string& name);
  // Renames a collection to the cleaned new name, which is returned; the
  // open handle and the active mark follow. Books and the main database
  // are refused.
  Result<std::string> rename(const std::string& old_name, std::string_view new_name_text);
  // The file of a name: the main path, a book's file, else a collection's.
  Result<std::filesystem::path> path_for(const std::string& name) const;

  const std::filesystem::path& main_path() const { return main_.second; }
  const std::string& main_name() const { return main_.first; }
  const std::filesystem::path& collections_dir() const { return dir_; }
  const std::filesystem::path& books_dir() const { return books_dir_; }
  const std::string& active_name() const { return active_name_; }
  const std::shared_ptr<store::Db>& active() const { return active_; }
  const std::shared_ptr<store::Db>& puzzles() const { return puzzles_; }

  // Empties the main database by replacing its file with a fresh one.
  Result<void> delete_main();
  // Moves the main file into the archive folder and starts a fresh main
  // database; returns the archived file.
  Result<std::filesystem::path> archive_main();
  // Moves a file into the archive folder beside it; none when there is no
  // file. An archive name that is taken gets "-1", "-2", ... after the
  // seconds: an earlier archive is never replaced.
  static Result<std::optional<std::filesystem::path>> archive_existing(const std::filesystem::path& path);
  // Swap a downloaded database in (swap_in_download: the old file keeps an
  // archive name before the new one takes the live name in one rename) and
  // open it in place of the old handle; return the archived path, none when
  // there was no old file.
  Result<std::optional<std::filesystem::path>> replace_main(const std::filesystem::path& incoming);
  Result<std::optional<std::filesystem::path>> replace_puzzles(const std::filesystem::path& incoming);

  // Opens again every database whose handle a failed write has left
  // refusing everything (store::Db::write_failed): its file is given up and
  // opened afresh, which repairs it, so the program goes on without a
  // restart once the cause (a full disk) is gone. A database that a running
  // job holds waits for the job to end; one that does not open yet keeps
  // its failed handle and is tried again at the next call. Cheap when no
  // handle has failed.
  void reopen_failed();

  // The user's tutor folders: $MAROLIN_TABIYAS_DIR / $MAROLIN_STRUCTURES_DIR
  // when set, valid UTF-8 and not empty, else beside the main file.
  std::filesystem::path tabiyas_dir() const;
  std::filesystem::path structures_dir() const;

  // Books. The index is read from disk at every call; the manager keeps no
  // copy. A missing, unreadable or invalid index reads as empty.
  BookIndex load_books() const;
  // Writes the index through a synced temporary file. An index on disk that
  // does not read as one is first moved aside to books.json.bak, so a
  // write never destroys what the user may still want.
  Result<void> save_books(const BookIndex& index);
  Result<void> register_book(const std::string& name, const std::string& title);
  Result<void> unregister_book(const std::string& name);
  bool is_book(const std::string& name) const;
  // The books whose file exists, by title (lower-cased, bytes); stable.
  std::vector<Book> books() const;
  // A new, empty book database, registered with the title; the active
  // database does not change. Returns the handle and the cleaned name.
  Result<std::pair<std::shared_ptr<store::Db>, std::string>> create_book(std::string_view name,
                                                                         const std::string& title);
  // See open_main. Failures are ignored; a half-done move is finished by
  // the next open.
  static void migrate_books(const std::filesystem::path& collections, const std::filesystem::path& books);

  // A handle for a running job, marked as in use by it.
  JobDb job_db(std::shared_ptr<store::Db> db) const;
  // The active database for a running job (see job_db).
  JobDb active_for_job() const { return job_db(active_); }

 private:
  DbManager() = default;
  // A name the user typed for a new database file in `folder`, cleaned
  // (sanitize_db_name) and checked: not empty, not the main name, and not
  // too long for the folder's file system ("naam is te lang ...", before
  // anything is created).
  Result<std::string> new_name(std::string_view name, const std::filesystem::path& folder) const;
  static DbManager assemble(const std::filesystem::path& main, const std::filesystem::path& collections,
                            std::shared_ptr<store::Db> main_db, std::shared_ptr<store::Db> puzzles_db);
  // The handle the manager currently knows as the main database, or null.
  const store::Db* main_handle() const;
  Result<void> refuse_when_main_in_use() const;
  void put_main(std::shared_ptr<store::Db> db);

  std::pair<std::string, std::filesystem::path> main_;
  std::filesystem::path dir_;
  std::filesystem::path books_dir_;
  std::string active_name_;
  std::shared_ptr<store::Db> active_;
  std::shared_ptr<store::Db> puzzles_;
  std::unordered_map<std::string, std::shared_ptr<store::Db>> cache_;
  std::shared_ptr<DbUsers> users_;
};

}  // namespace server
