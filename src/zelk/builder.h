// Configuration of a store open: page size, region size, cache budget and
// the repair callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelk/database.h"

namespace zelk {

class Builder {
 public:
  Builder() = default;

  Builder& set_cache_size(uint64_t bytes) {
    cache_budget_ = bytes;
    return *this;
  }
  Builder& set_repair_callback(RepairCallback callback) {
    repair_callback_ = std::move(callback);
    return *this;
  }
  Builder& set_page_size(uint32_t bytes) {
    page_size_ = bytes;
    return *this;
  }
  Builder& set_region_size(uint64_t bytes) {
    region_size_ = bytes;
    return *this;
  }

  // Opens or creates the store file at `path` (never truncating it), with an
  // exclusive lock on it. Only a file this call creates becomes a new
  // store, and it appears at `path` only once it is whole: an existing file without the store's signature, empty or not,
  // fails with Io ("not a store file") and is left as it was.
  base::Result<std::unique_ptr<Database>, DatabaseError> create(const std::string& path) const;
  // Opens the existing store file at `path`; a missing file fails with Io
  // (ENOENT) and nothing is created.
  base::Result<std::unique_ptr<Database>, DatabaseError> open(const std::string& path) const;
  // Opens the existing store file at `path` for reading only, with the
  // shared lock (see FileBackend::open_read_only and
  // Database::open_read_only): no byte of the file is written, a missing
  // file fails with Io (ENOENT) and is not created, and a file a writer
  // holds gives DatabaseAlreadyOpen.
  base::Result<std::unique_ptr<Database>, DatabaseError> open_read_only(const std::string& path) const;
  // Opens or creates a store over any storage backend (tests use a
  // crash-simulating one): an empty backend becomes a new store.
  base::Result<std::unique_ptr<Database>, DatabaseError> create_with_backend(
      std::unique_ptr<StorageBackend> backend) const;

 private:
  base::Result<void, DatabaseError> create_whole(const std::string& path) const;

  std::optional<uint64_t> region_size_;
  RepairCallback repair_callback_ = [](RepairSession&) {};
  uint32_t page_size_ = DEFAULT_PAGE_SIZE;
  uint64_t cache_budget_ = 0x40000000;
};

}  // namespace zelk
