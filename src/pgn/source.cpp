/*
 * Supplies bytes to the reader from memory or through zlib. Both reads may return fewer bytes than
 * asked for, and zero means the end, so callers repeat until then. The zlib source owns its handle
 * from a successful open until its destructor closes it.
 */
#include "pgn/source.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pgn {

base::Result<std::size_t, IoError> MemorySource::read(uint8_t* buf, std::size_t n) {
  // At the end pos_ equals the size, so k is 0 and reports the end.
  std::size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

GzipFileSource::~GzipFileSource() { gzclose(static_cast<gzFile>(file_)); }

base::Result<std::unique_ptr<GzipFileSource>, IoError> GzipFileSource::open(const std::string& path) {
  // "e": O_CLOEXEC, so engine processes started later never inherit it.
  gzFile f = gzopen(path.c_str(), "rbe");
  // zlib can fail with errno left at zero, hence the fallback code.
  if (!f) return base::fail(IoError{path + ": " + std::strerror(errno ? errno : ENOENT)});
  // The 128 KiB buffer has to be set before the first read.
  gzbuffer(f, 1 << 17);
  return std::unique_ptr<GzipFileSource>(new GzipFileSource(f));
}

base::Result<std::size_t, IoError> GzipFileSource::read(uint8_t* buf, std::size_t n) {
  auto f = static_cast<gzFile>(file_);
  // gzread returns its count as an int, so a larger request is shortened to fit.
  unsigned want = static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX));
  int got = gzread(f, buf, want);
  if (got < 0) {
    int code = 0;
    const char* msg = gzerror(f, &code);
    // Z_ERRNO means the failure came from the system, and errno holds the reason.
    if (code == Z_ERRNO) return base::fail(IoError{std::strerror(errno)});
    return base::fail(IoError{msg ? msg : "gzip read error"});
  }
  // A truncated gzip stream reads as a short end; zlib reports it as an error.
  if (got == 0) {
    int code = 0;
    const char* msg = gzerror(f, &code);
    if (code != Z_OK && code != Z_STREAM_END) return base::fail(IoError{msg ? msg : "gzip read error"});
  }
  return static_cast<std::size_t>(got);
}

}  // namespace pgn
