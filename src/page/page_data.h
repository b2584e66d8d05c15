// The page's files as the build compiled them in (the definitions are the
// source that tools/page-embed generates). Internal to the page module:
// callers use page/page_files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace page::data {

// A page file as stored: Brotli-compressed, with its decompressed length.
struct StoredFile {
  std::string_view path;
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
  std::size_t size;
};

// A piece image as stored: the SVG text itself.
struct StoredPiece {
  std::string_view name;
  std::string_view svg;
};

extern const StoredFile kPages[];
extern const std::size_t kPageCount;
extern const StoredPiece kPieces[];
extern const std::size_t kPieceCount;
extern const std::span<const std::uint8_t, 4096> kIcon;
// The page's content-security policy, one line.
extern const std::string_view kPolicy;

}  // namespace page::data
