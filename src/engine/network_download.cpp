// The network download over the HTTPS client's streamed GET.
#include "engine/network_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "net/fs_util.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

std::string error_text(std::error_code ec) { return ec.message(); }

}  // namespace

base::Result<void, std::string> download_network(const net::HttpClient& http, const std::string& url,
                                                 const fs::path& target,
                                                 const std::function<void(const DownloadProgress&)>& progress,
                                                 const std::atomic<bool>* cancel) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::fail(error_text(ec));
  }
  // Appends to the file name itself: "nets/a.pb" gives "nets/a.pb.part". Staying in the target's
  // folder lets the later rename replace the target in one step.
  const fs::path part = fs::path(target).concat(".part");
  net::Fd fd;
  DownloadProgress now;
  uint64_t last_pct = 200;  // no percentage reaches it: the first piece reports
  net::BodySink body{
      [&](std::optional<uint64_t> length) -> base::Result<void, std::string> {
        now.announced = length.value_or(0);
        // Opened only when the body starts; truncating clears what an earlier broken-off download
        // left behind.
        fd = net::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return base::fail(error_text(net::last_error()));
        return {};
      },
      [&](std::span<const char> piece) -> base::Result<void, std::string> {
        if (auto ec = net::write_all(fd.get(), piece)) return base::fail(error_text(ec));
        now.received += piece.size();
        // Whole percent, rounded down: 150 of 400 bytes gives 37. Without an announced length it
        // stays 0, which also avoids dividing by zero, and only the first piece is then reported.
        now.percent = now.announced ? now.received * 100 / now.announced : 0;
        if (now.percent != last_pct) {
          last_pct = now.percent;
          if (progress) progress(now);
        }
        return {};
      },
  };
  auto got = net::get_stream(http, url, body, cancel);
  // Closes the part file and removes it, then returns the given text. A failure to remove is
  // ignored so that the first cause is what the caller sees.
  auto give_up = [&](std::string text) -> base::Result<void, std::string> {
    fd.reset();
    std::error_code ignored;
    fs::remove(part, ignored);
    return base::fail(std::move(text));
  };
  if (!got) {
    const net::HttpError& e = got.error();
    if (e.kind == net::HttpErrorKind::Status)
      return give_up(fmt::format("download faalde: HTTP {} {}", e.status, net::status_reason(e.status)));
    if (e.kind == net::HttpErrorKind::Sink) return give_up(e.detail);
    return give_up(e.text());
  }
  if (!fd) {
    // An answer whose body never started (nothing to write) still makes a file.
    fd = net::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return give_up(error_text(net::last_error()));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (auto ec = net::sync_fd(fd.get())) return give_up(error_text(ec));
  // Closing can still report a failed write, so it is checked while the earlier network is
  // untouched.
  if (auto ec = fd.close()) return give_up(error_text(ec));
  std::error_code ec;
  // Replaces an existing target; until this succeeds, the old file stays in place.
  fs::rename(part, target, ec);
  if (ec) return give_up(error_text(ec));
  (void)net::sync_dir(target.parent_path());
  return {};
}

}  // namespace engine
