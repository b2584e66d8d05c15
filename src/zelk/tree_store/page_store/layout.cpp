/*
 * Does the arithmetic that ties a store file's length to its regions: one leading page, then
 * equally sized full regions, then perhaps a shorter one. calculate goes from wanted data bytes to
 * a layout and recalculate from a real file length back to one, while len and region_base_address
 * give the resulting byte positions. Sizes in bytes are 64-bit, and counts derived from them are
 * narrowed through to_u32, which panics instead of truncating.
 */
#include "zelk/tree_store/page_store/layout.h"

#include <limits>

#include "base/panic.h"

namespace zelk {

namespace {

uint32_t to_u32(uint64_t v) {
  MAROLIN_ASSERT(v <= std::numeric_limits<uint32_t>::max());
  return uint32_t(v);
}

// Avoids the form a + b - 1, which could wrap when a is near the 64-bit limit.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

RegionLayout::RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size)
    : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {
  MAROLIN_ASSERT(num_pages > 0);
}

std::ostream& operator<<(std::ostream& os, const RegionLayout& l) {
  return os << "RegionLayout { num_pages: " << l.num_pages_ << ", header_pages: " << l.header_pages_
            << ", page_size: " << l.page_size_ << " }";
}

DatabaseLayout::DatabaseLayout(RegionLayout full, uint32_t num_full_regions,
                               std::optional<RegionLayout> trailing)
    : full_(full), num_full_regions_(num_full_regions), trailing_(trailing) {}

DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t region_header_pages, uint32_t page_size) {
  MAROLIN_ASSERT(page_capacity > 0);
  RegionLayout full(page_capacity, region_header_pages, page_size);
  uint64_t full_bytes = uint64_t(page_capacity) * page_size;
  // Exactly one region's worth still becomes a trailing region: with a capacity of 100 it gives no
  // full region and 100 trailing pages. Data for 250 pages gives two full regions and 50 trailing
  // pages.
  if (desired_usable_bytes <= full_bytes) {
    uint32_t pages = to_u32(ceil_div(desired_usable_bytes, page_size));
    std::optional<RegionLayout> trailing;
    if (pages > 0) trailing = RegionLayout(pages, region_header_pages, page_size);
    return DatabaseLayout(full, 0, trailing);
  }
  uint32_t num_full = to_u32(desired_usable_bytes / full_bytes);
  uint64_t rest = desired_usable_bytes % full_bytes;
  std::optional<RegionLayout> trailing;
  if (rest != 0)
    trailing = RegionLayout(to_u32(ceil_div(rest, page_size)), region_header_pages, page_size);
  return DatabaseLayout(full, num_full, trailing);
}

DatabaseLayout DatabaseLayout::recalculate(uint64_t file_len, uint32_t region_header_pages,
                                           uint32_t region_max_data_pages, uint32_t page_size) {
  RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  uint64_t region_bytes = full.len();
  uint64_t data_bytes = file_len >= page_size ? file_len - page_size : 0;
  uint32_t num_full = to_u32(data_bytes / region_bytes);
  uint64_t rest = data_bytes % region_bytes;
  std::optional<RegionLayout> trailing;
  // A remainder counts only if it holds the region's header pages and at least one data page. What
  // is left out makes len() smaller than file_len, which a caller can test for.
  if (rest >= (uint64_t(region_header_pages) + 1) * page_size) {
    uint64_t pages = (rest - uint64_t(region_header_pages) * page_size) / page_size;
    trailing = RegionLayout(to_u32(pages), region_header_pages, page_size);
  }
  return DatabaseLayout(full, num_full, trailing);
}

const RegionLayout& DatabaseLayout::region_layout(uint32_t region) const {
  MAROLIN_ASSERT(region < num_regions());
  if (trailing_ && region == num_full_regions_) return *trailing_;
  return full_;
}

// The leading page comes before region 0. Regions ahead of this one are full, so their lengths
// need no lookup.
uint64_t DatabaseLayout::region_base_address(uint32_t region) const {
  return uint64_t(full_.page_size()) + uint64_t(region) * full_.len();
}

uint64_t DatabaseLayout::len() const {
  uint32_t n = num_regions();
  if (n == 0) return full_.page_size();
  return region_base_address(n - 1) + region_layout(n - 1).len();
}

void DatabaseLayout::reduce_last_region(uint32_t pages) {
  if (trailing_) {
    MAROLIN_ASSERT(pages <= trailing_->num_pages());
    uint32_t left = trailing_->num_pages() - pages;
    if (left == 0)
      trailing_.reset();
    else
      trailing_ = RegionLayout(left, trailing_->header_pages(), trailing_->page_size());
    return;
  }
  // With no trailing region the last full one is cut down to become it: three full regions of 100
  // pages less 30 leave two full ones and 70 trailing pages.
  MAROLIN_ASSERT(num_full_regions_ > 0);
  MAROLIN_ASSERT(pages <= full_.num_pages());
  num_full_regions_ -= 1;
  uint32_t left = full_.num_pages() - pages;
  if (left > 0) trailing_ = RegionLayout(left, full_.header_pages(), full_.page_size());
}

std::ostream& operator<<(std::ostream& os, const DatabaseLayout& l) {
  os << "DatabaseLayout { full_region_layout: " << l.full_ << ", num_full_regions: "
     << l.num_full_regions_ << ", trailing_partial_region: ";
  if (l.trailing_)
    os << *l.trailing_;
  else
    os << "None";
  return os << " }";
}

}  // namespace zelk
