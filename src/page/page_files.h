// The `page` module, on `base` alone, is the page compiled into the program.
// It knows nothing of the program's state; a shell or transport serves what it
// holds.
//
// The page compiled into the program: its files (/index.html,
// /static/css/app.css and the script's modules /static/js/<name>.js, the
// entry being main.js), the twelve piece images and the window icon. The
// page's files are kept Brotli-compressed, so a shell that speaks Brotli to
// its client can hand the stored bytes on as they are and any other
// decompresses them here; the piece images are kept as plain SVG
// text, small enough to copy into every response.
//
// Everything here is immutable data fixed at build time: every function may
// be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace page {

enum class PageError {
  corrupt,  // the stored bytes do not decompress to their recorded length
};

std::string_view to_string(PageError e);

// One file of the page, as compiled in.
struct PageFile {
  std::string_view path;                // "/index.html", ...
  std::string_view mime;                // the Content-Type to serve it with
  std::span<const std::uint8_t> brotli; // the stored, compressed bytes
  std::size_t size;                     // length once decompressed
  // The content-security policy to serve with the file: the page's own
  // policy for /index.html, empty for the style sheet and the scripts.
  std::string_view policy;
};

// The file served under `path` (exact, with its leading "/", no query), or
// none for any other path.
std::optional<PageFile> find_file(std::string_view path);

// Every page file, /index.html first.
std::span<const PageFile> all_files();

// The file's bytes as the browser reads them.
base::Result<std::string, PageError> decompressed(const PageFile& file);

// The page's content-security policy, eight directives in a fixed order,
// the same wherever the page is served. Scripts come only from the page's
// own files, so the page has no inline script and no inline event handler;
// the window adds the hash of the one script it injects.
std::string_view content_security_policy();

// `policy` with `sources` (say "'sha256-…'" or "'nonce-…'") appended to its
// script-src directive; every other directive, style-src above all, stays
// exactly as written.
std::string with_script_sources(std::string_view policy, std::span<const std::string> sources);

// The piece image `name` ("wK", "bP", ...: colour letter and piece letter,
// letter case counts) as SVG text, or none.
std::optional<std::string_view> piece_image(std::string_view name);

// The names of the twelve piece images.
std::vector<std::string_view> piece_names();

// The window icon: 32 x 32 pixels, 8-bit RGBA, rows top to bottom.
std::span<const std::uint8_t, 4096> window_icon();

}  // namespace page
