// A storage backend for tests and benchmarks: an in-memory file that keeps
// the durably synced image apart from the writes made since the last sync,
// fails chosen operations on demand, and builds the file a power loss would
// leave (none, all, or any subset of the unsynced writes, a write possibly
// torn at a 512-byte boundary). Crash tests of the whole store run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "zelk/tree_store/page_store/backend.h"

namespace zelk::testing {

// The disk's state, shared between the backend (owned by the page cache) and
// the test that inspects it.
class MemoryDisk {
 public:
  enum class Op : uint8_t { Len, Read, SetLen, Sync, Write, Close };

  // One change since the last sync: a write, or a length change.
  struct Pending {
    bool is_write = true;
    uint64_t offset = 0;        // write offset, or the new length
    std::vector<uint8_t> data;  // written bytes
  };

  // A write of the pending list that reached the disk only in part: its
  // first `kept_bytes` bytes (a multiple of 512 for a torn sector write).
  struct Torn {
    size_t index;
    size_t kept_bytes;
  };

  explicit MemoryDisk(std::vector<uint8_t> image = {});

  // Makes the next matching operation fail (after `skip` successful ones);
  // `sticky` keeps failing every later one too.
  void fail_on(Op op, IoError error = IoError::from_errno(5), size_t skip = 0,
               bool sticky = false);
  void clear_failures();
  size_t count(Op op) const;

  std::vector<uint8_t> durable_image() const;
  std::vector<uint8_t> current_image() const;
  size_t pending_count() const;
  std::vector<Pending> pending() const;

  // The file after a power loss that kept exactly the pending changes marked
  // true in `keep` (in order), plus at most one torn write.
  std::vector<uint8_t> crash_image(const std::vector<bool>& keep,
                                   std::optional<Torn> torn = std::nullopt) const;
  // A random such file, chosen from the seed.
  std::vector<uint8_t> random_crash_image(uint64_t seed) const;

  // Backend operations (thread-safe).
  IoResult<uint64_t> len();
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out);
  IoResult<void> set_len(uint64_t length);
  IoResult<void> sync_data();
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data);
  IoResult<void> close();

 private:
  struct Failure {
    Op op;
    IoError error;
    size_t skip;
    bool sticky;
  };
  std::optional<IoError> take_failure(Op op);
  static void apply(std::vector<uint8_t>& image, const Pending& p, size_t limit);

  mutable std::mutex mutex_;
  std::vector<uint8_t> durable_;
  std::vector<uint8_t> current_;
  std::vector<Pending> pending_;
  std::vector<Failure> failures_;
  size_t counts_[6] = {};
};

class CrashBackend final : public StorageBackend {
 public:
  explicit CrashBackend(std::shared_ptr<MemoryDisk> disk) : disk_(std::move(disk)) {}

  IoResult<uint64_t> len() override { return disk_->len(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    return disk_->read(offset, out);
  }
  IoResult<void> set_len(uint64_t length) override { return disk_->set_len(length); }
  IoResult<void> sync_data() override { return disk_->sync_data(); }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    return disk_->write(offset, data);
  }
  // One system call on a real file: it may be lost, kept or torn as a whole
  // write of the joined bytes.
  IoResult<void> write_vectored(uint64_t offset,
                                std::span<const std::span<const uint8_t>> parts) override {
    std::vector<uint8_t> joined;
    for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return disk_->write(offset, joined);
  }
  IoResult<void> close() override { return disk_->close(); }
  std::string debug_string() const override { return "CrashBackend"; }

  const std::shared_ptr<MemoryDisk>& disk() const { return disk_; }

 private:
  std::shared_ptr<MemoryDisk> disk_;
};

}  // namespace zelk::testing
