// File helpers of the downloads.
#include "net/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace net {

// Wraps POSIX file calls so that a failure comes back as a std::error_code or, from the
// temporary-file helpers, as message text. Fd owns one descriptor, with -1 for none.
// create_temp_file first asks ensure_private_dir for the folder, which is reused while it is still
// a real folder of this user, and then makes a uniquely named file in it. last_error reads errno,
// so it has to run before another call can change it.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code Fd::close() {
  if (fd_ < 0) return {};
  // The number is forgotten before the result is known: even after a failed close the destructor
  // must not close it again, as another thread may have been given the same number.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? std::error_code{} : last_error();
}

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A short write leaves the rest for the next round: 4 of 10 bytes taken leaves 6.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::error_code sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  return sync_fd(fd.get());
}

namespace {

std::mutex private_dir_lock;
std::filesystem::path private_dir;  // guarded by private_dir_lock

// The process's private folder, made again when something removed it (a
// cleaner of the temporary folder).
base::Result<std::filesystem::path, std::string> ensure_private_dir() {
  std::lock_guard lock(private_dir_lock);
  struct stat st{};
  if (!private_dir.empty() && ::lstat(private_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid())
    return private_dir;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / fmt::format("marolin-{}-XXXXXX", ::getpid())).string();
  if (!::mkdtemp(pattern.data())) return base::fail(last_error().message());
  private_dir = pattern;
  return private_dir;
}

}  // namespace

base::Result<TempFile, std::string> create_temp_file(std::string_view tag, std::string_view suffix) {
  std::filesystem::path dir = TRY(ensure_private_dir());
  std::string pattern = (dir / fmt::format("marolin-{}-{}-XXXXXX{}", tag, ::getpid(), suffix)).string();
  // The suffix length tells mkostemps where the X's end: 4 for ".tmp".
  int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::fail(last_error().message());
  return TempFile{std::filesystem::path(pattern), Fd(fd)};
}

}  // namespace net
