// The page compiled into the program as the transport's file source: the
// page's three files decompressed from their stored form, the piece images
// under /pieces/<name> (with or without ".svg"). In a plain browser the page
// talks to this server itself, so the window's policy gets this origin
// added to its connection sources; everything else in it stays as written.
#include "http_transport.h"
#include "page/page_files.h"

namespace transport {

namespace {

std::string browser_policy(std::string_view policy) {
  std::string out(policy);
  constexpr std::string_view kConnect = "connect-src";
  if (const std::size_t at = out.find(kConnect); at != std::string::npos) out.insert(at + kConnect.size(), " 'self'");
  return out;
}

}  // namespace

FileSource compiled_page_files() {
  return [](std::string_view path) -> std::optional<StaticFile> {
    if (path.starts_with("/pieces/")) {
      std::string_view name = path.substr(8);
      if (name.ends_with(".svg")) name.remove_suffix(4);
      const std::optional<std::string_view> svg = page::piece_image(name);
      if (!svg) return std::nullopt;
      return StaticFile{std::string(*svg), "image/svg+xml", ""};
    }
    const std::optional<page::PageFile> file = page::find_file(path);
    if (!file) return std::nullopt;
    auto bytes = page::decompressed(*file);
    if (!bytes) return std::nullopt;
    return StaticFile{*std::move(bytes), std::string(file->mime), browser_policy(file->policy)};
  };
}

}  // namespace transport
