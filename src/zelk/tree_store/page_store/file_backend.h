// The storage interface over an ordinary file. Takes an exclusive advisory
// lock (flock, which belongs to each open of the file, so a second open fails
// even inside this process) and keeps no file position: every call is one
// positioned system call in the normal case.
//
// A file opened only for reading takes the shared lock instead: readers may
// look at one file together, while a writer's exclusive lock and a reader's
// shared one exclude each other, so a reader never sees a file that a
// writer changes under it (pages freed by one commit are reused by the
// next, which only a reader the writer knows of would hold back).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "zelk/error.h"
#include "zelk/tree_store/page_store/backend.h"

namespace zelk {

class FileBackend final : public StorageBackend {
 public:
  // The lock call; replaceable so tests can play a file system without locks.
  using LockFunction = int (*)(int fd, int operation);

  // Takes ownership of `fd` (open for reading and writing) and locks it.
  // A lock held elsewhere gives DatabaseAlreadyOpen; a file system without
  // lock support (ENOSYS, EOPNOTSUPP) proceeds unlocked; the descriptor is
  // closed on any failure.
  static base::Result<std::unique_ptr<FileBackend>, DatabaseError> create(
      int fd, LockFunction lock = nullptr);

  // Opens the file at `path` for reading and writing (O_CLOEXEC, so a child
  // process never inherits the descriptor and with it the lock), creating it
  // with mode 0666 when missing. A new file's directory entry is made durable
  // by syncing the parent directory once.
  static base::Result<std::unique_ptr<FileBackend>, DatabaseError> open(
      const std::string& path, LockFunction lock = nullptr);
  // The same for a file that must exist already: a missing one fails with
  // Io (ENOENT) and is not created.
  static base::Result<std::unique_ptr<FileBackend>, DatabaseError> open_existing(
      const std::string& path, LockFunction lock = nullptr);
  // Opens the existing file at `path` for reading only (O_RDONLY) and takes
  // the shared lock: a file a writer holds gives DatabaseAlreadyOpen, a
  // missing one Io (ENOENT), and nothing is ever created. Every change
  // (write, set_len, sync_data) fails with EROFS.
  static base::Result<std::unique_ptr<FileBackend>, DatabaseError> open_read_only(
      const std::string& path, LockFunction lock = nullptr);

  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  IoResult<uint64_t> len() override;
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override;
  IoResult<void> set_len(uint64_t length) override;
  IoResult<void> sync_data() override;
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override;
  IoResult<void> write_vectored(uint64_t offset,
                                std::span<const std::span<const uint8_t>> parts) override;
  void start_writeback(uint64_t offset, uint64_t length) override;
  IoResult<void> close() override;
  std::string debug_string() const override;
  // Maps the file read-only on first use, and again once it has grown past
  // the mapping; earlier mappings stay until the backend is destroyed, since
  // views into them may still be read.
  std::optional<std::span<const uint8_t>> view(uint64_t offset, size_t length) override;

  bool lock_supported() const { return lock_supported_; }
  bool read_only() const { return read_only_; }
  // This open made the file: only then may an empty file become a new store.
  bool created() const { return created_; }
  int fd() const { return fd_; }

 private:
  FileBackend(int fd, bool lock_supported, LockFunction lock)
      : fd_(fd), lock_supported_(lock_supported), lock_(lock) {}

  // Locks `fd` with `operation` (LOCK_EX or LOCK_SH, without waiting).
  static base::Result<std::unique_ptr<FileBackend>, DatabaseError> lock_and_wrap(
      int fd, LockFunction lock, int operation);

  // The usable part of a mapping: `length` never reaches past the file's
  // end (a cut of the file publishes a shorter one), so a view never
  // touches a mapped page beyond the end, which would fault.
  struct Mapping {
    const uint8_t* base;
    uint64_t length;
  };

  int fd_;
  bool lock_supported_;
  bool created_ = false;
  bool read_only_ = false;
  LockFunction lock_;
  std::atomic<const Mapping*> mapping_{nullptr};
  std::mutex map_mutex_;
  // Every mapping made (address, mapped length) and every published
  // Mapping (a new one only when the file was cut or grew past the last),
  // released at destruction.
  std::vector<std::pair<void*, size_t>> maps_;
  std::vector<std::unique_ptr<Mapping>> published_;
  bool map_failed_ = false;
};

}  // namespace zelk
