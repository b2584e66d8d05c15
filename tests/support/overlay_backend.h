// A storage backend that reads a store file in place and never writes to
// it: the file is opened read-only and every write (opening a store marks
// its header, and an open may commit) lands in an in-memory overlay of 4 KiB
// blocks that later reads see. Benchmarks use it to measure a large shared
// database without copying it first; nothing they do reaches the file.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "zelk/tree_store/page_store/backend.h"

namespace bench {

class OverlayBackend final : public zelk::StorageBackend {
 public:
  static zelk::IoResult<std::unique_ptr<OverlayBackend>> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(zelk::IoError::from_errno(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return base::fail(zelk::IoError::from_errno(e));
    }
    return std::unique_ptr<OverlayBackend>(new OverlayBackend(fd, uint64_t(st.st_size)));
  }

  ~OverlayBackend() override {
    if (map_ != nullptr) ::munmap(map_, map_length_);
    ::close(fd_);
  }

  // The file mapped read-only, for ranges of the file that no overlay block
  // covers (as a file backend views its mapping).
  std::optional<std::span<const uint8_t>> view(uint64_t offset, size_t length) override {
    std::shared_lock lock(mutex_);
    if (map_ == nullptr || offset > file_length_ || file_length_ - offset < length) return std::nullopt;
    auto it = blocks_.lower_bound(offset / kBlock);
    if (it != blocks_.end() && it->first * kBlock < offset + length) return std::nullopt;
    return std::span<const uint8_t>(static_cast<const uint8_t*>(map_) + offset, length);
  }

  zelk::IoResult<uint64_t> len() override {
    std::shared_lock lock(mutex_);
    return length_;
  }

  zelk::IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    std::shared_lock lock(mutex_);
    return read_locked(offset, out);
  }

  zelk::IoResult<void> set_len(uint64_t length) override {
    std::unique_lock lock(mutex_);
    // A cut drops the overlay past the end and hides the file's bytes there.
    if (length < length_) {
      blocks_.erase(blocks_.lower_bound((length + kBlock - 1) / kBlock), blocks_.end());
      if (length % kBlock != 0) {
        if (auto it = blocks_.find(length / kBlock); it != blocks_.end())
          std::memset(it->second->data() + length % kBlock, 0, kBlock - length % kBlock);
      }
      file_length_ = std::min(file_length_, length);
    }
    length_ = length;
    return {};
  }

  zelk::IoResult<void> sync_data() override { return {}; }

  zelk::IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    std::unique_lock lock(mutex_);
    while (!data.empty()) {
      uint64_t index = offset / kBlock;
      auto found = blocks_.find(index);
      size_t at = offset % kBlock;
      size_t n = std::min<size_t>(kBlock - at, data.size());
      if (found == blocks_.end()) {
        // A new block starts as the bytes it covers (zeros past the end),
        // read before it joins the overlay, unless this write covers it
        // whole.
        Block* fresh = new_block();
        if (n < kBlock) {
          fresh->fill(0);
          uint64_t start = index * kBlock;
          uint64_t have = length_ > start ? std::min<uint64_t>(kBlock, length_ - start) : 0;
          if (have > 0) {
            auto r = read_locked(start, std::span<uint8_t>(fresh->data(), have));
            if (!r) return r;
          }
        }
        found = blocks_.emplace(index, fresh).first;
      }
      std::memcpy(found->second->data() + at, data.data(), n);
      data = data.subspan(n);
      offset += n;
      length_ = std::max(length_, offset);
    }
    return {};
  }

  zelk::IoResult<void> close() override { return {}; }

  std::string debug_string() const override { return "OverlayBackend"; }

 private:
  static constexpr uint64_t kBlock = 4096;
  using Block = std::array<uint8_t, kBlock>;

  OverlayBackend(int fd, uint64_t length) : fd_(fd), file_length_(length), length_(length) {
    if (length > 0) {
      void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
      if (address != MAP_FAILED) {
        map_ = address;
        map_length_ = length;
      }
    }
  }

  // The overlay's blocks, and the file's bytes (zeros past its end) only
  // between them: a page the overlay holds whole costs no read of the file.
  zelk::IoResult<void> read_locked(uint64_t offset, std::span<uint8_t> out) {
    if (offset + out.size() > length_) return base::fail(zelk::IoError::unexpected_eof());
    const uint64_t end = offset + out.size();
    uint64_t at = offset;  // bytes before it are filled
    auto from_file = [&](uint64_t until) -> zelk::IoResult<void> {
      if (until <= at) return {};
      const uint64_t file_end = std::clamp(file_length_, at, until);
      if (file_end > at) {
        auto r = pread_all(at, out.subspan(at - offset, file_end - at));
        if (!r) return r;
      }
      std::memset(out.data() + (file_end - offset), 0, until - file_end);
      at = until;
      return {};
    };
    auto it = blocks_.lower_bound(offset / kBlock);
    for (; it != blocks_.end() && it->first * kBlock < end; ++it) {
      const uint64_t start = std::max(offset, it->first * kBlock);
      const uint64_t stop = std::min(end, (it->first + 1) * kBlock);
      auto r = from_file(start);
      if (!r) return r;
      std::memcpy(out.data() + (start - offset), it->second->data() + (start - it->first * kBlock), stop - start);
      at = stop;
    }
    return from_file(end);
  }

  zelk::IoResult<void> pread_all(uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(zelk::IoError::from_errno(errno));
      }
      if (n == 0) return base::fail(zelk::IoError::unexpected_eof());
      done += size_t(n);
    }
    return {};
  }

  int fd_;
  void* map_ = nullptr;
  uint64_t map_length_ = 0;
  uint64_t file_length_;  // bytes still taken from the file
  uint64_t length_;       // the length callers see
  // A block taken from the current slab, its bytes not yet written. Slabs
  // of 2 MiB rather than a heap allocation per block: a large write of a
  // benchmark (a scan's candidate table) would otherwise spend more time in
  // the allocator than in the store. A block a cut drops stays in its slab.
  Block* new_block() {
    if (slabs_.empty() || slab_used_ == kSlabBlocks) {
      slabs_.push_back(std::unique_ptr<Block[]>(new Block[kSlabBlocks]));
      slab_used_ = 0;
    }
    return &slabs_.back()[slab_used_++];
  }

  static constexpr size_t kSlabBlocks = 512;
  std::vector<std::unique_ptr<Block[]>> slabs_;
  size_t slab_used_ = 0;
  std::map<uint64_t, Block*> blocks_;
  // Readers share it; writes and length changes take it alone. (Writes
  // come from the one write transaction, so they do not race each other.)
  mutable std::shared_mutex mutex_;
};

}  // namespace bench
