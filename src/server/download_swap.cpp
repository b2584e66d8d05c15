// The swap of a verified download into place. Its order is what keeps the
// user's database whole through a crash: the new file is durable before it
// gets the live name, the old file keeps a name of its own before it loses
// the live one, and the live name changes in one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "server/download.h"
#include "net/fs_util.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// Names tried for one archiving before giving up; only a folder where the
// same database was archived this many times in one second runs out.
constexpr int kArchiveNameTries = 1000;

std::string io_message(std::string_view what, const fs::path& path, std::error_code ec) {
  return fmt::format("{} {}: {}", what, base::utf8_lossy(path.native()), ec.message());
}

// A copy of `from` at the new name `to` (never replacing a file there),
// synced. For file systems that refuse hard links.
std::error_code copy_exclusive(const fs::path& from, const fs::path& to) {
  net::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return net::last_error();
  net::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return net::last_error();
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = net::last_error();
      ::unlink(to.c_str());
      return ec;
    }
    if (n == 0) break;
    if (auto ec = net::write_all(out.get(), std::span<const char>(buf.data(), static_cast<size_t>(n)))) {
      ::unlink(to.c_str());
      return ec;
    }
  }
  std::error_code ec = net::sync_fd(out.get());
  if (!ec) ec = out.close();
  if (ec) ::unlink(to.c_str());
  return ec;
}

bool hard_links_refused(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK; }

// Gives `target` a second name in `folder` and returns it. A taken name is
// an error of link() and leads to the next name, never to a replacement.
Outcome<fs::path> link_archive(const fs::path& target, const fs::path& folder, const std::string& stem,
                               std::int64_t seconds) {
  for (int n = 0; n < kArchiveNameTries; ++n) {
    std::string name = n == 0 ? fmt::format("{}-{}.zelk", stem, seconds) : fmt::format("{}-{}-{}.zelk", stem, seconds, n);
    fs::path archived = folder / name;
    if (::link(target.c_str(), archived.c_str()) == 0) return archived;
    int err = errno;
    if (err == EEXIST) continue;
    if (!hard_links_refused(err)) return base::fail(io_message("archiveren mislukt", archived, net::last_error()));
    std::error_code ec = copy_exclusive(target, archived);
    if (!ec) return archived;
    if (ec == std::errc::file_exists) continue;
    return base::fail(io_message("archiveren mislukt", archived, ec));
  }
  return base::fail(fmt::format("archiveren mislukt: geen vrije archiefnaam voor {}-{}", stem, seconds));
}

std::int64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

}  // namespace

Outcome<std::optional<fs::path>> swap_in_download(const fs::path& incoming, const fs::path& target,
                                                  const SwapOptions& options) {
  auto step = [&](SwapStep s) {
    if (options.before_step) options.before_step(s);
  };
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();

  step(SwapStep::SyncIncoming);
  {
    net::Fd fd(::open(incoming.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::fail(io_message("kan niet openen", incoming, net::last_error()));
    if (auto ec = net::sync_fd(fd.get())) return base::fail(io_message("kan niet wegschrijven", incoming, ec));
  }

  std::optional<fs::path> archived;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) {
    step(SwapStep::MakeArchiveFolder);
    const fs::path archive_folder = folder / "archive";
    std::error_code ec;
    bool made = fs::create_directories(archive_folder, ec);
    if (ec) return base::fail(io_message("kan map niet maken", archive_folder, ec));
    if (made) {
      if (auto sync_ec = net::sync_dir(folder)) return base::fail(io_message("kan niet wegschrijven", folder, sync_ec));
    }

    step(SwapStep::LinkArchive);
    std::string stem = target.stem().native();
    if (stem.empty() || !base::is_valid_utf8(stem)) stem = "database";
    archived = TRY(link_archive(target, archive_folder, stem, options.seconds.value_or(now_seconds())));

    step(SwapStep::SyncArchiveFolder);
    if (auto sync_ec = net::sync_dir(archive_folder))
      return base::fail(io_message("kan niet wegschrijven", archive_folder, sync_ec));
  } else if (errno != ENOENT) {
    return base::fail(io_message("kan niet lezen", target, net::last_error()));
  }

  step(SwapStep::Rename);
  if (::rename(incoming.c_str(), target.c_str()) != 0)
    return base::fail(io_message("kan niet hernoemen", incoming, net::last_error()));

  step(SwapStep::SyncFolder);
  if (auto ec = net::sync_dir(folder)) return base::fail(io_message("kan niet wegschrijven", folder, ec));
  return archived;
}

}  // namespace server
