// Byte sources the PGN reader pulls from: an interface with one read call,
// and the three sources callers need (memory, a file descriptor, and a file
// that may be gzip-compressed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pgn {

// An input/output failure of a byte source; the only failure of reading PGN.
struct IoError {
  std::string message;
  bool operator==(const IoError&) const = default;
};

// A readable stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`; 0 means end of input.
  virtual base::Result<std::size_t, IoError> read(uint8_t* buf, std::size_t n) = 0;
};

// Bytes held in memory (not copied: the caller keeps them alive).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  base::Result<std::size_t, IoError> read(uint8_t* buf, std::size_t n) override;

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A file read through zlib, which passes plain files through unchanged and
// inflates gzip ones (concatenated members included).
class GzipFileSource final : public ByteSource {
 public:
  ~GzipFileSource() override;
  static base::Result<std::unique_ptr<GzipFileSource>, IoError> open(const std::string& path);
  base::Result<std::size_t, IoError> read(uint8_t* buf, std::size_t n) override;

 private:
  explicit GzipFileSource(void* file) : file_(file) {}
  void* file_;  // gzFile; kept opaque so zlib.h stays out of this header
};

}  // namespace pgn
