/*
 * Keeps a store in an ordinary file on Linux, using positioned system calls for reads and writes
 * and a shared read-only mapping for reads in place. The opening functions obtain a descriptor and
 * pass it through lock_and_wrap, so a backend object exists only once the lock is held or the file
 * system has turned out to have none. view and set_len share the published Mapping: readers load
 * it without a lock, while changes to it are made under map_mutex_. Writes reach the disk for
 * certain only through sync_data; start_writeback merely gets them moving earlier.
 */
#include "zelk/tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

namespace zelk {
namespace {

StorageError to_storage(const IoError& e) { return StorageError::io(e.code, e.message); }

// Works on the text alone: "data/a.db" gives "data", "/a.db" gives "/", and a bare "a.db" gives
// ".", the working directory.
std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

IoResult<void> sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(IoError::from_errno(errno));
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(IoError::from_errno(err));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::create(
    int fd, LockFunction lock) {
  return lock_and_wrap(fd, lock, LOCK_EX);
}

// Owns fd from the first line: it ends up either inside the returned backend or closed, so callers
// must not close it after a failure. LOCK_NB makes a held lock fail at once with EWOULDBLOCK
// instead of blocking the open.
base::Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::lock_and_wrap(
    int fd, LockFunction lock, int operation) {
  if (lock == nullptr) lock = &::flock;
  int rc;
  do rc = lock(fd, operation | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::unique_ptr<FileBackend>(new FileBackend(fd, true, lock));
  int err = errno;
  // Without lock support the backend is still built, but with lock_supported false, which makes
  // close() skip the unlock call.
  if (err == ENOSYS || err == EOPNOTSUPP)
    return std::unique_ptr<FileBackend>(new FileBackend(fd, false, lock));
  ::close(fd);
  if (err == EWOULDBLOCK) return base::fail(DatabaseError::database_already_open());
  return base::fail(DatabaseError(StorageError::io(err)));
}

base::Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open(
    const std::string& path, LockFunction lock) {
  bool created = true;
  // O_EXCL makes the kernel decide atomically whether this call made the file. Testing for the
  // file first would leave a gap in which another process could create it, and created_ would then
  // be wrong.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return base::fail(DatabaseError(StorageError::io(errno)));
  if (created) {
    // Without this a power loss can forget the new directory entry even after
    // the file's own data was synced.
    auto synced = sync_directory(parent_directory(path));
    if (!synced) {
      ::close(fd);
      return base::fail(DatabaseError(to_storage(synced.error())));
    }
  }
  // No close is needed when this fails, since lock_and_wrap has already closed fd.
  auto backend = TRY(create(fd, lock));
  backend->created_ = created;
  return backend;
}

base::Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open_existing(
    const std::string& path, LockFunction lock) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::fail(DatabaseError(StorageError::io(errno)));
  return create(fd, lock);
}

base::Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open_read_only(
    const std::string& path, LockFunction lock) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(DatabaseError(StorageError::io(errno)));
  auto backend = TRY(lock_and_wrap(fd, lock, LOCK_SH));
  backend->read_only_ = true;
  return backend;
}

// Unmapping here ends the life of all spans view() gave out, so none may be used after the backend
// is gone.
FileBackend::~FileBackend() {
  for (auto [address, length] : maps_) ::munmap(address, length);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::span<const uint8_t>> FileBackend::view(uint64_t offset, size_t length) {
  const Mapping* m = mapping_.load(std::memory_order_acquire);
  // The offset is compared first so that the unsigned subtraction cannot wrap, and no sum of
  // offset and length is formed that could overflow. With a Mapping of 8192 bytes, offset 4096 and
  // length 4096 leave exactly 4096 and are served without the mutex.
  if (m == nullptr || offset > m->length || m->length - offset < length) {
    std::lock_guard lock(map_mutex_);
    // Looked up again under the mutex, because another thread may have published a longer Mapping
    // while this one waited.
    m = mapping_.load(std::memory_order_acquire);
    if (m != nullptr && offset <= m->length && m->length - offset >= length)
      return std::span<const uint8_t>(m->base + offset, length);
    // Once mmap has failed it is not tried again. Ranges inside the Mapping already published are
    // still served by the checks above.
    if (map_failed_) return std::nullopt;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    uint64_t size = uint64_t(st.st_size);
    if (size == 0 || offset > size || size - offset < length) return std::nullopt;
    if (!maps_.empty() && maps_.back().second >= offset + length) {
      // The file grew inside the last mapping (or back after a cut): it
      // still covers the range.
      auto [address, mapped] = maps_.back();
      // Each Mapping is a heap object of its own and is kept, because a reader without the lock
      // may still hold the pointer it loaded; growth of the vector moves only the owning pointers.
      published_.push_back(
          std::make_unique<Mapping>(Mapping{static_cast<const uint8_t*>(address), std::min(mapped, size)}));
      m = published_.back().get();
      mapping_.store(m, std::memory_order_release);
      return std::span<const uint8_t>(m->base + offset, length);
    }
    // A growing file (an import) is mapped with room to grow into, twice the
    // last mapping, so it takes a few mappings rather than one per growth.
    // Only the part inside the file is ever viewed.
    uint64_t span = maps_.empty() ? size : std::max<uint64_t>(size, uint64_t(maps_.back().second) * 2);
    void* address = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd_, 0);
    if (address == MAP_FAILED) {
      // No address space or a file system without mappings: reads serve.
      map_failed_ = true;
      return std::nullopt;
    }
    maps_.emplace_back(address, span);
    published_.push_back(std::make_unique<Mapping>(Mapping{static_cast<const uint8_t*>(address), size}));
    m = published_.back().get();
    // The release store pairs with the acquire load at the top, so a reader that sees the pointer
    // also sees the filled-in base and length.
    mapping_.store(m, std::memory_order_release);
  }
  return std::span<const uint8_t>(m->base + offset, length);
}

IoResult<uint64_t> FileBackend::len() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::fail(IoError::from_errno(errno));
  return uint64_t(st.st_size);
}

// Fills all of out or fails. A short pread continues where it stopped, and a range reaching past
// the end of the file gives unexpected_eof, by which time the front of out may already be
// overwritten.
IoResult<void> FileBackend::read(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(IoError::from_errno(errno));
    }
    if (n == 0) return base::fail(IoError::unexpected_eof());
    done += size_t(n);
  }
  return {};
}

IoResult<void> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  if (read_only_) return base::fail(IoError::from_errno(EROFS));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(IoError::from_errno(errno));
    }
    // Treated as an error because a write that makes no progress would otherwise loop forever.
    if (n == 0) return base::fail(IoError::write_zero());
    done += size_t(n);
  }
  return {};
}

IoResult<void> FileBackend::write_vectored(uint64_t offset,
                                           std::span<const std::span<const uint8_t>> parts) {
  if (read_only_) return base::fail(IoError::from_errno(EROFS));
  // pwritev takes at most IOV_MAX parts and may write less than asked; the
  // loop resumes inside the first part not yet fully written.
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t next = 0;   // first part not yet fully written
  size_t skip = 0;   // bytes of it already written
  while (next < parts.size()) {
    // The list is rebuilt for each call, since a partial write changes where the first part
    // starts, and more than IOV_MAX parts need several calls.
    iov.clear();
    for (size_t i = next; i < parts.size() && iov.size() < size_t(IOV_MAX); ++i) {
      size_t from = i == next ? skip : 0;
      iov.push_back({const_cast<uint8_t*>(parts[i].data()) + from, parts[i].size() - from});
    }
    ssize_t n = ::pwritev(fd_, iov.data(), int(iov.size()), off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(IoError::from_errno(errno));
    }
    if (n == 0) return base::fail(IoError::write_zero());
    offset += uint64_t(n);
    size_t left = size_t(n);
    // Turns the byte count into a position. With parts of 4096, 4096 and 8192 bytes and 6000
    // written, the first part is used up, 1904 bytes are left and skip becomes 1904, so the next
    // call starts with the remaining 2192 bytes of the second part. Empty parts that follow are
    // stepped over, as 0 >= 0 holds.
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return {};
}

IoResult<void> FileBackend::set_len(uint64_t length) {
  if (read_only_) return base::fail(IoError::from_errno(EROFS));
  {
    // Views must stop short of the new end before the file is cut.
    std::lock_guard lock(map_mutex_);
    const Mapping* m = mapping_.load(std::memory_order_acquire);
    if (m != nullptr && m->length > length) {
      // The base stays and only the length shrinks, so the file need not be mapped again. When the
      // file later grows back, view() finds the old mapping long enough and publishes a longer
      // length over it.
      published_.push_back(std::make_unique<Mapping>(Mapping{m->base, length}));
      mapping_.store(published_.back().get(), std::memory_order_release);
    }
  }
  int rc;
  do rc = ::ftruncate(fd_, off_t(length));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(IoError::from_errno(errno));
  return {};
}

IoResult<void> FileBackend::sync_data() {
  if (read_only_) return base::fail(IoError::from_errno(EROFS));
  int rc;
  // fdatasync also writes the metadata needed to read the data back, such as a changed file
  // length, but may leave out timestamps.
  do rc = ::fdatasync(fd_);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(IoError::from_errno(errno));
  return {};
}

void FileBackend::start_writeback(uint64_t offset, uint64_t length) {
  if (read_only_) return;
  // A failure here only means the data goes at the next sync, as it would
  // without the hint; the sync reports any real write error.
  int rc;
  do rc = ::sync_file_range(fd_, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
  while (rc != 0 && errno == EINTR);
}

// Gives up the lock but leaves the descriptor and the mappings in place until the destructor, so
// another opener can take the file while this object still exists.
IoResult<void> FileBackend::close() {
  if (!lock_supported_) return {};
  int rc;
  do rc = lock_(fd_, LOCK_UN);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(IoError::from_errno(errno));
  return {};
}

std::string FileBackend::debug_string() const {
  char target[512];
  std::string link = fmt::format("/proc/self/fd/{}", fd_);
  // readlink adds no terminating zero, so the string is built from the returned count. A path
  // longer than 511 bytes is cut, and a failed lookup shows as "?".
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  std::string path = n > 0 ? std::string(target, size_t(n)) : std::string("?");
  return fmt::format("FileBackend {{ lock_supported: {}, file: File {{ fd: {}, path: \"{}\" }} }}",
                     lock_supported_, fd_, path);
}

}  // namespace zelk
