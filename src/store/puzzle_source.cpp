// The decoded byte stream of a puzzle file and its line count. The kind of
// file is told by its first bytes: the public collection is distributed as
// zstd, users also pass gzip or plain CSV under any name.
//
// Both decoders go on past the end of their first unit: `cat a.gz b.gz` and
// multi-frame zstd files are whole files to their users, and stopping at the
// first member would silently drop every row after it.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/le.h"
#include "store/puzzle_csv.h"

namespace store {
namespace {

using pgn::IoError;
using ReadResult = base::Result<size_t, IoError>;

IoError os_error(int code) { return IoError{std::strerror(code)}; }

// An open file descriptor, closed with its owner.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  ReadResult read(uint8_t* buf, size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::fail(os_error(errno));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Compressed input read ahead of the decoder. fill() keeps the bytes not
// yet taken and appends what one read brings.
class InputBuffer {
 public:
  static constexpr size_t kSize = size_t{1} << 17;

  InputBuffer() : bytes_(kSize) {}

  // Moves the unread bytes to the front and reads after them; false at the
  // end of the file.
  base::Result<bool, IoError> fill(File& file) {
    if (begin_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == bytes_.size()) return true;
    const size_t got = TRY(file.read(bytes_.data() + end_, bytes_.size() - end_));
    end_ += got;
    return got > 0;
  }
  const uint8_t* data() const { return bytes_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t n) { begin_ += n; }

 private:
  std::vector<uint8_t> bytes_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class PlainSource final : public pgn::ByteSource {
 public:
  explicit PlainSource(File file) : file_(std::move(file)) {}
  ReadResult read(uint8_t* buf, size_t n) override { return file_.read(buf, n); }

 private:
  File file_;
};

// gzip, member after member.
class GzipSource final : public pgn::ByteSource {
 public:
  explicit GzipSource(File file) : file_(std::move(file)) {
    std::memset(&z_, 0, sizeof z_);
    // 16 + 15: a gzip wrapper around a deflate stream of any window size.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&z_);
  }

  ReadResult read(uint8_t* buf, size_t n) override {
    if (!ok_) return base::fail(IoError{"gzip decoder could not be set up"});
    if (finished_ || n == 0) return 0;
    for (;;) {
      if (in_.size() == 0 && !eof_) eof_ = !TRY(in_.fill(file_));
      if (!in_member_) {
        // A member's end: another member follows only where its magic is.
        if (in_.size() < 2 && !eof_) {
          eof_ = !TRY(in_.fill(file_));
          continue;
        }
        if (in_.size() < 2 || in_.data()[0] != 0x1F || in_.data()[1] != 0x8B) {
          finished_ = true;
          return 0;
        }
        inflateReset(&z_);
        in_member_ = true;
      }
      z_.next_in = const_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(in_.size());
      z_.next_out = buf;
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
      const int ret = inflate(&z_, Z_NO_FLUSH);
      in_.consume(in_.size() - z_.avail_in);
      const size_t produced = std::min<size_t>(n, UINT32_MAX) - z_.avail_out;
      if (ret == Z_STREAM_END) {
        in_member_ = false;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return base::fail(IoError{z_.msg ? std::string("gzip: ") + z_.msg : "gzip: damaged stream"});
      }
      if (produced > 0) return produced;
      if (in_member_ && eof_ && in_.size() == 0) return base::fail(IoError{"gzip: unexpected end of file"});
    }
  }

 private:
  File file_;
  InputBuffer in_;
  z_stream z_;
  bool ok_ = false;
  bool eof_ = false;
  bool in_member_ = false;
  bool finished_ = false;
};

// zstd, frame after frame; the library passes over skippable frames.
class ZstdSource final : public pgn::ByteSource {
 public:
  explicit ZstdSource(File file) : file_(std::move(file)), stream_(ZSTD_createDStream()) {}
  ~ZstdSource() override { ZSTD_freeDStream(stream_); }

  ReadResult read(uint8_t* buf, size_t n) override {
    if (!stream_) return base::fail(IoError{"zstd decoder could not be set up"});
    if (n == 0) return 0;
    for (;;) {
      if (in_.size() == 0 && !eof_) eof_ = !TRY(in_.fill(file_));
      ZSTD_inBuffer in{in_.data(), in_.size(), 0};
      ZSTD_outBuffer out{buf, n, 0};
      const size_t ret = ZSTD_decompressStream(stream_, &out, &in);
      if (ZSTD_isError(ret)) return base::fail(IoError{std::string("zstd: ") + ZSTD_getErrorName(ret)});
      in_.consume(in.pos);
      // 0: the last frame begun is complete and flushed. A call that took
      // and gave nothing (at the end of the file) says nothing about it.
      if (in.pos > 0 || out.pos > 0) frame_open_ = ret != 0;
      if (out.pos > 0) return out.pos;
      if (eof_ && in_.size() == 0) {
        if (frame_open_) return base::fail(IoError{"zstd: unexpected end of file"});
        return 0;
      }
    }
  }

 private:
  File file_;
  ZSTD_DStream* stream_;
  InputBuffer in_;
  bool eof_ = false;
  bool frame_open_ = false;
};

enum class Kind { Plain, Gzip, Zstd };

Kind kind_of(const uint8_t* head, size_t n) {
  if (n >= 2 && head[0] == 0x1F && head[1] == 0x8B) return Kind::Gzip;
  if (n == 4) {
    const bool frame = head[0] == 0x28 && head[1] == 0xB5 && head[2] == 0x2F && head[3] == 0xFD;
    const bool skippable = (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18;
    if (frame || skippable) return Kind::Zstd;
  }
  return Kind::Plain;
}

// The number of bytes equal to '\n', eight at a time.
uint64_t count_line_feeds(const uint8_t* p, size_t n) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = base::load_u64(p + i) ^ kFeeds;
    // A byte's high bit is set exactly when the byte of x is zero.
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<uint64_t>(std::popcount(zero));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

}  // namespace

base::Result<std::unique_ptr<pgn::ByteSource>, IoError> open_puzzle_csv(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error(errno));
  File file(fd);
  uint8_t head[4];
  const size_t got = TRY(file.read(head, sizeof head));
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return base::fail(os_error(errno));
  switch (kind_of(head, got)) {
    case Kind::Gzip: return std::unique_ptr<pgn::ByteSource>(new GzipSource(std::move(file)));
    case Kind::Zstd: return std::unique_ptr<pgn::ByteSource>(new ZstdSource(std::move(file)));
    case Kind::Plain: break;
  }
  return std::unique_ptr<pgn::ByteSource>(new PlainSource(std::move(file)));
}

base::Result<uint64_t, IoError> count_puzzle_csv_lines(const std::string& path) {
  auto source = TRY(open_puzzle_csv(path));
  std::vector<uint8_t> block(size_t{1} << 16);
  uint64_t lines = 0;
  for (;;) {
    const size_t got = TRY(source->read(block.data(), block.size()));
    if (got == 0) return lines;
    lines += count_line_feeds(block.data(), got);
  }
}

}  // namespace store
