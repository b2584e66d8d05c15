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
  // exclusive lock on it.
  base::Result<std::unique_ptr<Database>, DatabaseError> create(const std::string& path) const;
  // The same over any storage backend (tests use a crash-simulating one).
  base::Result<std::unique_ptr<Database>, DatabaseError> create_with_backend(
      std::unique_ptr<StorageBackend> backend) const;

 private:
  std::optional<uint64_t> region_size_;
  RepairCallback repair_callback_ = [](RepairSession&) {};
  uint32_t page_size_ = DEFAULT_PAGE_SIZE;
  uint64_t cache_budget_ = 0x40000000;
};

}  // namespace zelk
