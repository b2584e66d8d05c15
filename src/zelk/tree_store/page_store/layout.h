// Region layout of a store file: a run of equally sized full regions followed
// by at most one smaller trailing region. The layout fixes the file's length
// and where every region begins.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

namespace zelk {

// The shape of one region: its data pages, the pages reserved before them,
// and the base page size.
class RegionLayout {
 public:
  RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size);

  uint32_t num_pages() const { return num_pages_; }
  uint32_t header_pages() const { return header_pages_; }
  uint32_t page_size() const { return page_size_; }
  uint64_t len() const { return (uint64_t(num_pages_) + header_pages_) * page_size_; }

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RegionLayout& l);

 private:
  uint32_t num_pages_;
  uint32_t header_pages_;
  uint32_t page_size_;
};

// The regions of a whole file.
class DatabaseLayout {
 public:
  DatabaseLayout(RegionLayout full, uint32_t num_full_regions, std::optional<RegionLayout> trailing);

  // Layout with room for at least `desired_usable_bytes` of data.
  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                  uint32_t region_header_pages, uint32_t page_size);
  // Layout rebuilt from a file's real length (whole pages only).
  static DatabaseLayout recalculate(uint64_t file_len, uint32_t region_header_pages,
                                    uint32_t region_max_data_pages, uint32_t page_size);

  uint32_t num_regions() const { return num_full_regions_ + (trailing_ ? 1 : 0); }
  uint32_t num_full_regions() const { return num_full_regions_; }
  const RegionLayout& full_region_layout() const { return full_; }
  const std::optional<RegionLayout>& trailing_region() const { return trailing_; }
  // Layout of region r: the trailing one for the last index when it exists.
  const RegionLayout& region_layout(uint32_t region) const;
  uint64_t region_base_address(uint32_t region) const;
  // Exact file length the layout describes.
  uint64_t len() const;
  // Gives `pages` pages at the end of the file back (commit trimming).
  void reduce_last_region(uint32_t pages);

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
  friend std::ostream& operator<<(std::ostream& os, const DatabaseLayout& l);

 private:
  RegionLayout full_;
  uint32_t num_full_regions_;
  std::optional<RegionLayout> trailing_;
};

}  // namespace zelk
