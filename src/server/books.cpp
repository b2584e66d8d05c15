// Books: game databases in the books folder, named by the index books.json
// (one JSON object, book name → title, written pretty-printed with two
// spaces and no final line feed). The index is read from disk whenever it
// is needed and written whole through a synced temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/json_read.h"
#include "base/unicode.h"
#include "server/db_manager.h"
#include "server/file_ops.h"
#include "store/db.h"

namespace server {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kIndexFile = "books.json";

enum class IndexState { Missing, Valid, Broken };

// Reads and parses an index file. A file that exists but cannot be read,
// or does not hold an object of texts, is Broken.
IndexState read_index(const fs::path& file, BookIndex& out) {
  out.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? IndexState::Missing : IndexState::Broken;
  std::string text;
  char buf[8192];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return IndexState::Broken;
  auto read = base::read_ordered_json(text);
  if (!read || !read->is_object()) return IndexState::Broken;
  const ordered_json j = *std::move(read);
  for (const auto& [name, title] : j.items()) {
    if (!title.is_string()) {
      out.clear();
      return IndexState::Broken;
    }
    out.emplace_back(name, title.get<std::string>());
  }
  return IndexState::Valid;
}

std::string index_text(const BookIndex& index) {
  ordered_json j = ordered_json::object();
  for (const auto& [name, title] : index) j[name] = title;
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string write_failure(const std::error_code& ec) { return "boekenindex schrijven mislukt: " + files::message(ec); }

}  // namespace

BookIndex DbManager::load_books() const {
  BookIndex index;
  read_index(books_dir_ / kIndexFile, index);
  return index;
}

Result<void> DbManager::save_books(const BookIndex& index) {
  std::error_code ec;
  fs::create_directories(books_dir_, ec);  // a failure shows in the write
  const fs::path file = books_dir_ / kIndexFile;
  BookIndex current;
  if (read_index(file, current) == IndexState::Broken) {
    // It reads as empty, so writing over it would lose every book it
    // names: keep it (the latest such file) for the user.
    fs::path aside = file;
    aside += ".bak";
    fs::rename(file, aside, ec);
    if (ec) return base::fail(write_failure(ec));
  }
  if (auto written = base::replace_file_durably(file, index_text(index))) return base::fail(write_failure(written));
  return {};
}

Result<void> DbManager::register_book(const std::string& name, const std::string& title) {
  BookIndex index = load_books();
  auto it = std::find_if(index.begin(), index.end(), [&](const auto& e) { return e.first == name; });
  if (it != index.end()) it->second = title;
  else index.emplace_back(name, title);
  return save_books(index);
}

Result<void> DbManager::unregister_book(const std::string& name) {
  BookIndex index = load_books();
  const auto size = index.size();
  std::erase_if(index, [&](const auto& e) { return e.first == name; });
  if (index.size() == size) return {};
  return save_books(index);
}

bool DbManager::is_book(const std::string& name) const {
  const BookIndex index = load_books();
  return std::any_of(index.begin(), index.end(), [&](const auto& e) { return e.first == name; });
}

std::vector<Book> DbManager::books() const {
  std::vector<Book> out;
  for (auto& [name, title] : load_books()) {
    // Entries whose name is no plain file name (an index edited by hand)
    // are not looked up on disk at all.
    if (name != main_.first && !files::is_plain_name(name)) continue;
    const fs::path path = name == main_.first ? main_.second : books_dir_ / (name + ".zelk");
    if (files::exists(path)) out.push_back(Book{name, title});
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(base::to_lower(out[i].title), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Book> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<std::pair<std::shared_ptr<store::Db>, std::string>> DbManager::create_book(std::string_view name,
                                                                                const std::string& title) {
  std::string clean = TRY(new_name(name, books_dir_));
  std::error_code ec;
  fs::create_directories(books_dir_, ec);
  if (ec) return base::fail(files::message(ec));
  const fs::path path = books_dir_ / (clean + ".zelk");
  if (files::exists(path)) return base::fail(std::string("boek bestaat al"));
  auto db = TRY(files::create_database(path, "boek bestaat al"));
  cache_[clean] = db;
  if (auto registered = register_book(clean, title); !registered) {
    // An unregistered book file would be invisible and block its name:
    // take the empty file away again.
    cache_.erase(clean);
    db.reset();
    fs::remove(path, ec);
    return base::fail(std::move(registered).error());
  }
  return std::pair{std::move(db), std::move(clean)};
}

void DbManager::migrate_books(const fs::path& collections, const fs::path& books) {
  const fs::path legacy = collections / kIndexFile;
  if (!files::exists(legacy) || files::exists(books / kIndexFile)) return;
  std::error_code ec;
  fs::create_directories(books, ec);
  BookIndex index;
  if (read_index(legacy, index) == IndexState::Valid) {
    for (const auto& [name, title] : index) {
      if (!files::is_plain_name(name)) continue;
      const fs::path from = collections / (name + ".zelk");
      if (files::exists(from)) (void)files::rename_noreplace(from, books / (name + ".zelk"));
    }
  }
  // The index moves last: until it has moved, the next open finishes the
  // migration.
  (void)base::sync_folder(books);
  (void)files::rename_noreplace(legacy, books / kIndexFile);
  (void)base::sync_folder(books);
  (void)base::sync_folder(collections);
}

}  // namespace server
