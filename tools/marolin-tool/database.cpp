/*
 * Maps each open mode to one of the store's three open calls and turns a failed result into a null
 * pointer, so callers need only test the pointer.
 */
#include "database.h"

#include <fmt/format.h>

#include "command.h"
#include "store/db.h"

namespace tool {

std::shared_ptr<store::Db> open_database(const std::string& path, OpenMode mode) {
  auto db = mode == OpenMode::ReadOnly   ? store::Db::open_read_only(path)
            : mode == OpenMode::Existing ? store::Db::open_existing(path)
                                         : store::Db::open(path);
  if (db) return *db;
  // With CreateIfMissing, even a missing_file() error gets the store's own text.
  if (mode != OpenMode::CreateIfMissing && db.error().missing_file())
    fmt::print(stderr, "{}: no such database file\n", path);
  else
    fmt::print(stderr, "{}: {}\n", path, db.error().to_string());
  exit_code() = 1;
  return nullptr;
}

}  // namespace tool
