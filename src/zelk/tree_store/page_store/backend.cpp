/*
 * Builds I/O errors from errno values and gives backends a gather write made of their own plain
 * writes.
 */
#include "zelk/tree_store/page_store/backend.h"

#include <cerrno>
#include <cstring>

namespace zelk {

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r may return a static string and leave buf untouched, so the returned pointer is
  // what gets used.
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form
  Kind kind = (code == ENOSYS || code == EOPNOTSUPP) ? Kind::Unsupported : Kind::Os;
  return {kind, code, text};
}

IoResult<void> StorageBackend::write_vectored(uint64_t offset,
                                              std::span<const std::span<const uint8_t>> parts) {
  for (auto part : parts) {
    TRY_VOID(write(offset, part));
    offset += part.size();
  }
  return {};
}

}  // namespace zelk
