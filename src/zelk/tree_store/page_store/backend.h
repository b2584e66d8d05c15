// The storage interface: the only way the page cache reaches the store file.
// A flat byte range with positioned reads and writes, so calls from several
// threads never disturb each other. Tests substitute a fault-injecting,
// crash-simulating backend (tests/support/crash_backend.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace zelk {

// An operating-system I/O failure as a backend reports it: the errno value
// (0 when the failure is not the system's, e.g. an early end of file) and the
// text shown to the user.
struct IoError {
  enum class Kind : uint8_t { Os, UnexpectedEof, WriteZero, Unsupported, Other };
  Kind kind = Kind::Os;
  int code = 0;
  std::string message;

  static IoError from_errno(int code);
  static IoError unexpected_eof() {
    return {Kind::UnexpectedEof, 0, "failed to fill whole buffer"};
  }
  static IoError write_zero() { return {Kind::WriteZero, 0, "failed to write whole buffer"}; }
};

template <class T>
using IoResult = base::Result<T, IoError>;

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The file's length in bytes.
  virtual IoResult<uint64_t> len() = 0;
  // Fills the whole buffer from bytes [offset, offset + out.size()).
  virtual IoResult<void> read(uint64_t offset, std::span<uint8_t> out) = 0;
  // Cuts or extends the file to exactly `length` bytes (extension reads as 0).
  virtual IoResult<void> set_len(uint64_t length) = 0;
  // Data and the metadata needed to read it back are durable on return.
  virtual IoResult<void> sync_data() = 0;
  // Writes all of `data` at `offset`.
  virtual IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the parts back to back from `offset`, as one write of their
  // concatenation would. The default writes them one by one; a file backend
  // gathers them into few system calls without copying.
  virtual IoResult<void> write_vectored(uint64_t offset,
                                        std::span<const std::span<const uint8_t>> parts);
  // Asks the system to start writing bytes [offset, offset + length) to the
  // device now, without waiting for them and without making them durable:
  // a large transaction's early write-outs then reach the disk while it
  // goes on, instead of all at its commit's sync. Only a hint; the default
  // does nothing.
  virtual void start_writeback(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
  // The file's bytes [offset, offset + length) in place in memory, when the
  // backend has the file mapped and the range lies inside it; none
  // otherwise, and the caller reads the bytes instead. A view stays valid
  // until the backend is destroyed, and shows later writes to its range, so
  // callers only view ranges nobody writes meanwhile (pages of a committed
  // snapshot) and check the bytes as they would check bytes read.
  virtual std::optional<std::span<const uint8_t>> view(uint64_t offset, size_t length) {
    (void)offset;
    (void)length;
    return std::nullopt;
  }
  // Releases what the backend holds (the file lock).
  virtual IoResult<void> close() = 0;

  virtual std::string debug_string() const = 0;
};

}  // namespace zelk
