// Decoding a downloaded artifact: zstd decompression, SHA-256 of the
// decompressed bytes and writing them, in one pass with reused buffers, so
// memory stays the same whatever the download's size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zstd.h>

#include "net/download.h"
#include "net/fs_util.h"

namespace net {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutputStep = std::size_t{1} << 20;  // decompressed bytes per step

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string zstd_message(size_t code) { return fmt::format("zstd: {}", ZSTD_getErrorName(code)); }

// Reads up to `buf.size()` bytes; 0 at the end of the file.
base::Result<size_t, std::string> read_some(int fd, std::vector<char>& buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::fail(last_error().message());
  }
}

}  // namespace

Outcome<std::string> decode_and_hash(const fs::path& part, const fs::path& incoming, std::uint64_t max_bytes) {
  Fd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::fail(last_error().message());
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return base::fail(std::string("zstd: cannot create a decoder"));
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return base::fail(std::string("sha256: cannot start a digest"));
  Fd out(::open(incoming.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return base::fail(last_error().message());

  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(kOutputStep);
  std::uint64_t produced = 0;
  size_t last = 0;  // 0 when the decoder stands at the end of a whole frame

  // Hashes and writes one step of output; fails past the size ceiling.
  auto emit = [&](size_t n) -> base::Result<void, std::string> {
    produced += n;
    if (produced > max_bytes) {
      out.reset();
      std::error_code ignored;
      fs::remove(incoming, ignored);
      return base::fail(fmt::format("uitgepakte database groter dan {} bytes — download geweigerd", max_bytes));
    }
    if (EVP_DigestUpdate(md.get(), output.data(), n) != 1) return base::fail(std::string("sha256: update failed"));
    if (auto ec = write_all(out.get(), std::span<const char>(output.data(), n))) return base::fail(ec.message());
    return {};
  };

  for (;;) {
    size_t got = TRY(read_some(in.get(), input));
    if (got == 0) break;
    ZSTD_inBuffer src{input.data(), got, 0};
    while (src.pos < src.size) {
      ZSTD_outBuffer dst{output.data(), output.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &dst, &src);
      if (ZSTD_isError(last)) return base::fail(zstd_message(last));
      if (dst.pos > 0) TRY_VOID(emit(dst.pos));
    }
  }
  // All input is in; the decoder may still hold output of the last frame.
  while (last != 0) {
    ZSTD_inBuffer src{nullptr, 0, 0};
    ZSTD_outBuffer dst{output.data(), output.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &dst, &src);
    if (ZSTD_isError(last)) return base::fail(zstd_message(last));
    if (dst.pos == 0) break;
    TRY_VOID(emit(dst.pos));
  }
  if (last != 0) return base::fail(std::string("zstd: incomplete frame, the file is cut short"));
  if (auto ec = out.close()) return base::fail(ec.message());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return base::fail(std::string("sha256: final failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace net
