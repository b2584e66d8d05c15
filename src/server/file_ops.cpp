// renameat2 without replacing, creation under a temporary name.
#include "server/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>
#include <limits>

#include "base/durable_file.h"
#include "store/db.h"

namespace server::files {

std::string message(const std::error_code& ec) { return ec.message(); }

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::system_category());
  // A file system without the flag: test, then rename. Every caller runs
  // under the manager's lock, so nothing of ours comes in between.
  if (files::exists(to)) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::system_category());
}

Result<std::shared_ptr<store::Db>> create_database(const std::filesystem::path& path, const std::string& taken) {
  // Not ".zelk" at the end: listings never show the unfinished file. One
  // left behind by a killed process is ours to replace.
  std::filesystem::path building = path;
  building += ".new";
  std::error_code ignored;
  std::filesystem::remove(building, ignored);
  {
    auto db = store::Db::open(building.string());
    if (!db) {
      std::filesystem::remove(building, ignored);
      return base::fail(db.error().to_string());
    }
  }  // closed cleanly: every table is committed and synced
  if (auto ec = rename_noreplace(building, path)) {
    std::filesystem::remove(building, ignored);
    return base::fail(ec == std::errc::file_exists ? taken : message(ec));
  }
  (void)base::sync_folder(path.parent_path());
  auto db = store::Db::open(path.string());
  if (!db) return base::fail(db.error().to_string());
  return *std::move(db);
}

std::size_t longest_name(const std::filesystem::path& folder) {
  constexpr std::size_t kLongestEnding = std::string_view(".zelk.new").size() + store::kCreatingNameExtra;
  std::filesystem::path existing = folder;
  while (!existing.empty() && !files::exists(existing) && existing.has_parent_path() && existing.parent_path() != existing)
    existing = existing.parent_path();
  if (existing.empty()) existing = ".";
  errno = 0;
  const long limit = ::pathconf(existing.c_str(), _PC_NAME_MAX);
  // -1 without an error: the file system sets no limit.
  if (limit < 0 && errno == 0) return std::numeric_limits<std::size_t>::max();
  const std::size_t bytes = limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
  return bytes > kLongestEnding ? bytes - kLongestEnding : 0;
}

bool is_plain_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace server::files
