// Where a download of the page lands, written without GTK: the user's
// download folder and a name of its own there. The file is made here,
// exclusively and empty, before WebKit writes into it: WebKit's own
// overwrite check does not hold for the page's blob downloads, so a name
// is only ours once the file exists and nobody else made it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"
#include "shell/shell.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

std::string io_message(std::string_view what, const fs::path& path, std::error_code ec) {
  return fmt::format("{} {}: {}", what, base::utf8_lossy(path.native()), ec.message());
}

}  // namespace

fs::path download_folder(const char* xdg_download, const fs::path& home) {
  if (xdg_download && *xdg_download) return fs::path(xdg_download);
  std::error_code ec;
  if (fs::is_directory(home / "Downloads", ec)) return home / "Downloads";
  return home;
}

std::string numbered_file_name(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  // The number goes before the extension, so the file keeps its type; a
  // leading dot is part of the name, not an extension.
  const std::size_t dot = name.rfind('.');
  const std::size_t cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return fmt::format("{} ({}){}", name.substr(0, cut), n, name.substr(cut));
}

base::Result<fs::path, std::string> create_download_file(const fs::path& folder, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::fail(fmt::format("ongeldige bestandsnaam: {}", base::utf8_lossy(name)));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(io_message("kan map niet maken", folder, ec));
  for (int n = 1; n <= kDownloadNameTries; ++n) {
    const fs::path candidate = folder / numbered_file_name(name, n);
    // O_EXCL also refuses a symbolic link of that name, dangling or not.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return base::fail(io_message("kan niet aanmaken", candidate, {errno, std::generic_category()}));
  }
  return base::fail(
      fmt::format("geen vrije naam voor {} in {}", base::utf8_lossy(name), base::utf8_lossy(folder.native())));
}

}  // namespace shell
