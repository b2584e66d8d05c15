// The lookups of page_files.h over the generated tables of page_data.h.
#include "page/page_files.h"

#include <brotli/decode.h>

#include "page/page_data.h"

namespace page {

namespace {

// The table is built on the first call and kept for the life of the process; initialisation of a
// static local is thread-safe, so concurrent first callers wait for one build. The entries hold
// views into the compiled-in data, so copying one copies no file bytes.
const std::vector<PageFile>& files() {
  static const std::vector<PageFile> table = [] {
    std::vector<PageFile> out;
    for (std::size_t i = 0; i < data::kPageCount; ++i) {
      const data::StoredFile& f = data::kPages[i];
      // Only the HTML document carries the policy; other entries get an empty view.
      out.push_back({f.path, f.mime, f.brotli, f.size, f.path == "/index.html" ? data::kPolicy : ""});
    }
    return out;
  }();
  return table;
}

}  // namespace

std::string_view to_string(PageError e) {
  switch (e) {
    case PageError::corrupt: return "page file does not decompress";
  }
  return "page error";
}

std::optional<PageFile> find_file(std::string_view path) {
  for (const PageFile& f : files())
    if (f.path == path) return f;
  return std::nullopt;
}

std::span<const PageFile> all_files() { return files(); }

// Inflates into a buffer of exactly the recorded length, so a stream that needs more room makes
// the decoder fail.
base::Result<std::string, PageError> decompressed(const PageFile& file) {
  std::string out(file.size, '\0');
  // In and out: the room available before the call, the bytes written after it. A stream that ends
  // early still succeeds, which is why the length is compared as well.
  std::size_t size = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size,
                                                  reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return base::fail(PageError::corrupt);
  return out;
}

std::string_view content_security_policy() { return data::kPolicy; }

// Rebuilds the policy directive by directive, joined with "; ". With the source 'nonce-x',
// "img-src *; script-src 'self'" becomes "img-src *; script-src 'self' 'nonce-x'". A policy
// without a script-src directive gains no sources.
std::string with_script_sources(std::string_view policy, std::span<const std::string> sources) {
  std::string out;
  std::size_t start = 0;
  // After the last directive start is size + 1, which ends the loop; a trailing ';' gives one
  // empty directive, skipped below.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      // The space in the prefix keeps longer names such as script-src-elem from matching.
      if (directive == "script-src" || directive.starts_with("script-src "))
        for (const std::string& s : sources) out += " " + s;
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> piece_image(std::string_view name) {
  for (std::size_t i = 0; i < data::kPieceCount; ++i)
    if (data::kPieces[i].name == name) return data::kPieces[i].svg;
  return std::nullopt;
}

std::vector<std::string_view> piece_names() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < data::kPieceCount; ++i) out.push_back(data::kPieces[i].name);
  return out;
}

std::span<const std::uint8_t, 4096> window_icon() { return data::kIcon; }

}  // namespace page
