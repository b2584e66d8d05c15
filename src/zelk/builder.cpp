#include "zelk/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zelk/tree_store/page_store/file_backend.h"

namespace zelk {
namespace {

DatabaseError io_error(int err) { return DatabaseError(StorageError::io(err)); }

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Result<void, DatabaseError> sync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(io_error(errno));
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(io_error(err));
  return {};
}

}  // namespace

Builder Database::builder() { return Builder(); }

// A new store is made whole under a hidden name beside `path` and only then
// linked into place, so a crash while it is being made leaves no half-made
// file behind that every later open would refuse as not a store file. When
// another process links its own new store first, that one is opened.
base::Result<void, DatabaseError> Builder::create_whole(const std::string& path) const {
  const std::string dir = parent_of(path);
  const std::string name = path.substr(path.find_last_of('/') + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp =
        dir + "/." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    auto backend = TRY(FileBackend::open(temp));
    if (!backend->created()) continue;  // a leftover of a process that ended while making one
    {
      auto made = Database::open(std::move(backend), page_size_, region_size_, cache_budget_,
                                 repair_callback_, true);
      if (!made) {
        ::unlink(temp.c_str());
        return base::fail(made.error());
      }
    }  // closing writes the store's last state
    const int rc = ::link(temp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (rc != 0 && err != EEXIST) return base::fail(io_error(err));
    return sync_folder(dir);
  }
  return base::fail(io_error(EEXIST));
}

base::Result<std::unique_ptr<Database>, DatabaseError> Builder::create(
    const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::fail(io_error(errno));
    TRY_VOID(create_whole(path));
  }
  return open(path);
}

base::Result<std::unique_ptr<Database>, DatabaseError> Builder::open(
    const std::string& path) const {
  auto backend = TRY(FileBackend::open_existing(path));
  return Database::open(std::move(backend), page_size_, region_size_, cache_budget_,
                        repair_callback_, false);
}

base::Result<std::unique_ptr<Database>, DatabaseError> Builder::open_read_only(
    const std::string& path) const {
  auto backend = TRY(FileBackend::open_read_only(path));
  return Database::open_read_only(std::move(backend), page_size_, cache_budget_);
}

base::Result<std::unique_ptr<Database>, DatabaseError> Builder::create_with_backend(
    std::unique_ptr<StorageBackend> backend) const {
  return Database::open(std::move(backend), page_size_, region_size_, cache_budget_,
                        repair_callback_);
}

}  // namespace zelk
