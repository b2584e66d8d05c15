// What the window's two schemes answer: the page's files under the app
// scheme and the piece images under `pieces`. Written without GTK; the
// scheme callbacks in window.cpp only copy these answers into WebKit's.
#include <array>

#include "page/page_files.h"
#include "shell/shell.h"

namespace shell {

namespace {

SchemeResponse not_found() { return SchemeResponse{404, "", "not found", ""}; }

}  // namespace

SchemeResponse serve_piece_image(std::string_view path) {
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with(".svg")) path.remove_suffix(4);
  const std::optional<std::string_view> image = page::piece_image(path);
  if (!image) return not_found();
  return SchemeResponse{200, "image/svg+xml", std::string(*image), ""};
}

std::string served_policy() {
  const std::array<std::string, 1> sources{bridge_script_hash()};
  return page::with_script_sources(page::content_security_policy(), sources);
}

SchemeResponse serve_page_file(std::string_view path) {
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty() || path == "/") path = "/index.html";
  const std::optional<page::PageFile> file = page::find_file(path);
  if (!file) return not_found();
  auto bytes = page::decompressed(*file);
  if (!bytes) return SchemeResponse{500, "", std::string(page::to_string(bytes.error())), ""};
  SchemeResponse out{200, std::string(file->mime), *std::move(bytes), ""};
  if (!file->policy.empty()) out.policy = served_policy();
  return out;
}

}  // namespace shell
