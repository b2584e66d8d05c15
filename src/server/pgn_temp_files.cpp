// Files we make for imports: temporary PGN files and the PGN file taken out
// of a 7z archive. Both live in a fresh private folder (mkdtemp, mode 0700)
// and are created with O_EXCL (mkstemp, mode 0600), so nothing another user
// placed in the temporary folder, and nothing an archive names, can redirect
// or truncate a file. Of an archive only the one wanted entry is read, as a
// stream into our file: its name is never used as a path, so "../x",
// absolute names and links inside the archive cannot reach anything, and
// the stream stops at a size cap and at the folder's free space less a
// reserve, so a small archive that expands without end cannot fill the
// disk (or the memory, where the temporary folder is in memory). What a
// killed process left behind is removed by a later start
// (dead_temporaries.cpp).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/pgn_files.h"

namespace server {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t k7zSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr size_t kCopyBuffer = size_t{64} << 10;
// How often an extraction asks for its folder's free space again: at the
// speed an archive unpacks (about 200 MB a second) well within a second.
constexpr uint64_t kRemeasureBytes = uint64_t{16} << 20;

FileError io_error(int err) { return {FileErrorCode::Io, std::strerror(err)}; }

FileError unpack_error(std::string_view why) {
  return {FileErrorCode::Unpack, fmt::format("uitpakken mislukt: {}", why)};
}

FileError archive_failure(archive* a) {
  const char* why = archive_error_string(a);
  return unpack_error(why ? why : "unknown archive error");
}

std::string name_prefix() { return fmt::format("marolin-{}-", ::getpid()); }

FileResult<fs::path> temp_root(const TempOptions& options) {
  if (!options.temp_root.empty()) return fs::path(options.temp_root);
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) return base::fail(FileError{FileErrorCode::Io, ec.message()});
  return root;
}

ssize_t read_retrying(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Writes all of `n` bytes; false with errno set on failure.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// 7z stores names as UTF-16, and libarchive converts them to the thread's
// character set, dropping a name it cannot convert: in the "C" locale a
// "partij café.pgn" would go unseen. Names are read as UTF-8 while the
// guard lives, whatever locale the process runs in.
class Utf8NamesGuard {
 public:
  Utf8NamesGuard() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8NamesGuard() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8NamesGuard(const Utf8NamesGuard&) = delete;
  Utf8NamesGuard& operator=(const Utf8NamesGuard&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

// A PGN file at the archive's top level: a plain regular file (no link, no
// hard link to another entry) whose name, without any folder, has the
// extension "pgn" in any letter case.
bool is_wanted_entry(archive_entry* entry) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return false;
  const char* raw = archive_entry_pathname_utf8(entry);
  if (!raw) raw = archive_entry_pathname(entry);
  if (!raw) return false;
  std::string_view name = raw;
  if (name.find('/') != std::string_view::npos || name.size() <= 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'p' && (ext[2] | 0x20) == 'g' && (ext[3] | 0x20) == 'n';
}

// The space the file system of `folder` has free for an unprivileged
// user: what the user can actually fill.
base::Result<uint64_t, std::string> statvfs_free_space(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return base::fail(std::string(std::strerror(errno)));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// A size as the user reads it: whole units where they fit ("16 GiB",
// "1000 bytes"), else gibibytes or mebibytes to the nearest tenth ("2,4 GiB").
std::string size_text(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  for (auto [unit, name] : {std::pair{kGiB, "GiB"}, std::pair{kMiB, "MiB"}, std::pair{kKiB, "KiB"}}) {
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
  }
  if (bytes < kMiB) return fmt::format("{} bytes", bytes);
  const uint64_t unit = bytes >= kGiB ? kGiB : kMiB;
  uint64_t whole = bytes / unit;
  uint64_t tenth = (bytes % unit * 10 + unit / 2) / unit;  // rounded to the nearest tenth
  if (tenth == 10) {
    ++whole;
    tenth = 0;
  }
  return fmt::format("{},{} {}", whole, tenth, unit == kGiB ? "GiB" : "MiB");
}

// How much of the entry its target folder takes, and the text of a refusal.
class ExtractLimit {
 public:
  ExtractLimit(const TempOptions& options, std::string folder)
      : options_(options), folder_(std::move(folder)), limit_(options.max_bytes) {}

  // Reads the folder's free space and sets the limit to the lower of the
  // cap and that space less the reserve.
  FileResult<void> measure() { return remeasure(0); }

  // After `written` bytes: reads the free space again; the file may grow by
  // what is left above the reserve.
  FileResult<void> remeasure(uint64_t written) {
    const FreeSpace& query = options_.free_space ? options_.free_space : statvfs_free_space;
    auto free = query(folder_);
    if (!free) return base::fail(unpack_error(free.error()));
    const uint64_t room = *free > options_.reserve_bytes ? *free - options_.reserve_bytes : 0;
    const uint64_t space_limit = written + room < written ? UINT64_MAX : written + room;
    by_space_ = space_limit < options_.max_bytes;
    limit_ = by_space_ ? space_limit : options_.max_bytes;
    return {};
  }

  bool fits(uint64_t bytes) const { return bytes <= limit_; }

  FileError refusal() const {
    std::string text =
        by_space_ ? fmt::format("uitpakken mislukt: het .pgn bestand in het archief is groter dan de vrije ruimte "
                                "in {} min {} ({})",
                                folder_, size_text(options_.reserve_bytes), size_text(limit_))
                  : fmt::format("uitpakken mislukt: het .pgn bestand in het archief is groter dan {}",
                                size_text(limit_));
    return FileError{FileErrorCode::TooLarge, std::move(text)};
  }

 private:
  const TempOptions& options_;
  std::string folder_;
  uint64_t limit_;
  bool by_space_ = false;
};

// Streams the current entry's data into a new owned file within the limits
// of `options`; on failure nothing of it is left.
FileResult<PgnFile> copy_entry(archive* a, archive_entry* entry, const TempOptions& options) {
  NewTempFile out = TRY(create_temp_pgn(options));
  auto fail = [&](FileError e) -> FileResult<PgnFile> {
    if (out.fd >= 0) ::close(out.fd);
    remove_owned(out.file);
    return base::fail(std::move(e));
  };

  // Our private folder sits in the temporary folder, on the same file system.
  ExtractLimit limit(options, fs::path(out.file.path).parent_path().parent_path().string());
  if (auto measured = limit.measure(); !measured) return fail(std::move(measured).error());
  if (archive_entry_size_is_set(entry) && !limit.fits(static_cast<uint64_t>(archive_entry_size(entry)))) {
    return fail(limit.refusal());
  }
  std::vector<char> buf(kCopyBuffer);
  uint64_t written = 0;
  uint64_t next_measure = kRemeasureBytes;
  for (;;) {
    la_ssize_t got = archive_read_data(a, buf.data(), buf.size());
    if (got < 0) return fail(archive_failure(a));
    if (got == 0) break;
    if (written >= next_measure) {
      if (auto measured = limit.remeasure(written); !measured) return fail(std::move(measured).error());
      next_measure = written + kRemeasureBytes;
    }
    written += static_cast<uint64_t>(got);
    if (!limit.fits(written)) return fail(limit.refusal());
    if (!write_all(out.fd, buf.data(), static_cast<size_t>(got))) return fail(unpack_error(std::strerror(errno)));
  }
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(unpack_error(std::strerror(errno)));
  return out.file;
}

}  // namespace

FileResult<NewTempFile> create_temp_pgn(const TempOptions& options) {
  fs::path root = TRY(temp_root(options));
  std::string dir = (root / (name_prefix() + "XXXXXX")).string();
  if (!::mkdtemp(dir.data())) return base::fail(io_error(errno));
  std::string path = (fs::path(dir) / (name_prefix() + "XXXXXX.pgn")).string();
  int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::rmdir(dir.c_str());
    return base::fail(io_error(err));
  }
  return NewTempFile{PgnFile{std::move(path), true}, fd};
}

void remove_owned(const PgnFile& file) {
  if (!file.owned || file.path.empty()) return;
  ::unlink(file.path.c_str());
  // Our files sit alone in a folder we made; rmdir removes it only when
  // nothing else was put there.
  fs::path dir = fs::path(file.path).parent_path();
  if (dir.filename().string().starts_with("marolin-")) ::rmdir(dir.c_str());
}

FileResult<PgnFile> extract_if_7z(const std::string& path, const TempOptions& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(io_error(errno));
  uint8_t signature[6] = {};
  (void)read_retrying(fd, signature, sizeof signature);  // a short or failed read is simply no archive
  if (std::memcmp(signature, k7zSignature, sizeof signature) != 0) {
    ::close(fd);
    return PgnFile{path, false};
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return base::fail(io_error(err));
  }

  Utf8NamesGuard utf8_names;  // outlives the archive, which keeps its converter
  archive* a = archive_read_new();
  struct Closer {
    archive* a;
    int fd;
    ~Closer() {
      archive_read_free(a);
      ::close(fd);
    }
  } closer{a, fd};
  archive_read_support_format_7zip(a);
  if (archive_read_open_fd(a, fd, kCopyBuffer) != ARCHIVE_OK) return base::fail(archive_failure(a));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      return base::fail(FileError{FileErrorCode::NoPgnInArchive, "geen .pgn bestand gevonden in het archief"});
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::fail(archive_failure(a));
    if (is_wanted_entry(entry)) return copy_entry(a, entry, options);
  }
}

}  // namespace server
