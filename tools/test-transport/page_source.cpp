// The page compiled into the program as the transport's file source: the
// page's three files decompressed from their stored form, the piece images
// under /pieces/<name> (with or without ".svg"); the page with the policy
// the window serves it with.
#include "http_transport.h"
#include "page/page_files.h"

namespace transport {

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
    return StaticFile{*std::move(bytes), std::string(file->mime), std::string(file->policy)};
  };
}

}  // namespace transport
