// The start-up clean-up of the temporary folder: a process killed mid-import
// leaves its private folder there, with a copy of the user's games in it,
// and nothing but a later start would ever remove it. Only what a process
// of ours provably made is removed, since the temporary folder is shared
// with the user and with other users: a folder named exactly as mkdtemp
// named ours ("marolin-<pid>-XXXXXX" for imports, uploads and downloads,
// "marolin-puzzles-<pid>-XXXXXX" for puzzle imports), a real folder (never
// a link) of this user with mode 0700, whose process has ended, holding
// nothing but regular files of this user named as that process names its
// files there. A user's own "marolin-2024-partijen.pgn", a folder
// "marolin-1999-archief", or one of ours that something else was put into,
// all stay.
//
// The folder is opened once (never following a link) and everything after
// works relative to that descriptor, so a name swapped for another folder
// or a link between the checks and the removal reaches nothing else; the
// folder itself goes with rmdir, which removes only an empty folder, and
// only while its name still leads to the folder that was checked.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "server/pgn_files.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// The kinds of private folder a process of ours makes.
enum class FolderKind { Import, Puzzles };

struct OurFolder {
  FolderKind kind;
  pid_t pid;
};

// The six characters mkdtemp and mkstemps put in place of "XXXXXX".
bool is_random_part(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

// A process id as getpid prints it: digits without a leading zero.
std::optional<pid_t> process_id(std::string_view digits) {
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  const auto pid = base::decimal<pid_t>(digits);
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

// "<prefix><pid>-XXXXXX<suffix>" with a well-formed pid and random part.
std::optional<pid_t> made_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || !is_random_part(name.substr(dash + 1))) return std::nullopt;
  return process_id(name.substr(0, dash));
}

std::optional<OurFolder> our_folder(std::string_view name) {
  if (auto pid = made_name(name, "marolin-puzzles-", "")) return OurFolder{FolderKind::Puzzles, *pid};
  if (auto pid = made_name(name, "marolin-", "")) return OurFolder{FolderKind::Import, *pid};
  return std::nullopt;
}

// The names a process of ours gives its files in such a folder: the PGN
// file of a text, file or upload import ("marolin-<pid>-XXXXXX.pgn"), of an
// address or Chess.com import ("marolin-dl-<pid>-XXXXXX.pgn",
// "marolin-cc-<pid>-XXXXXX.pgn"), and a puzzle import's copy of its CSV
// ("marolin-puzzles-<pid>-XXXXXX.csv"), each of the folder's own process.
bool our_file(std::string_view name, const OurFolder& folder) {
  auto of_folder = [&](std::optional<pid_t> pid) { return pid && *pid == folder.pid; };
  if (folder.kind == FolderKind::Puzzles) return of_folder(made_name(name, "marolin-puzzles-", ".csv"));
  return of_folder(made_name(name, "marolin-", ".pgn")) || of_folder(made_name(name, "marolin-dl-", ".pgn")) ||
         of_folder(made_name(name, "marolin-cc-", ".pgn"));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The names in the folder open at `fd` ("." and ".." left out); none when
// it cannot be read.
std::optional<std::vector<std::string>> entries_of(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool complete = errno == 0;
  ::closedir(listing);
  if (!complete) return std::nullopt;
  return names;
}

// Whether the process has ended: ESRCH only, since EPERM means it runs as
// another user.
bool ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_if_left_over(int root, const std::string& name, const OurFolder& folder) {
  const Descriptor dir(::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;  // a link, a plain file, or gone
  struct stat st {};
  const uid_t me = ::geteuid();
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 07777) != 0700)
    return;
  if (!ended(folder.pid)) return;
  const auto names = entries_of(dir.get());
  if (!names) return;
  for (const std::string& file : *names) {
    struct stat fst {};
    if (!our_file(file, folder) || ::fstatat(dir.get(), file.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(fst.st_mode) || fst.st_uid != me)
      return;  // something we did not make: the whole folder stays
  }
  for (const std::string& file : *names) ::unlinkat(dir.get(), file.c_str(), 0);
  struct stat now {};
  if (::fstatat(root, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return;
  ::unlinkat(root, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void remove_dead_temporaries(const TempOptions& options) {
  fs::path root_path = options.temp_root;
  if (root_path.empty()) {
    std::error_code ec;
    root_path = fs::temp_directory_path(ec);
    if (ec) return;
  }
  const Descriptor root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  const auto names = entries_of(root.get());
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<OurFolder> folder = our_folder(name);
    if (folder && folder->pid != ::getpid()) remove_if_left_over(root.get(), name, *folder);
  }
}

}  // namespace server
