// An in-memory page allocator for page-layer tests: hands out zero-filled
// pages of the smallest power-of-two size that fits, numbered in order.
#pragma once

#include <bit>
#include <map>
#include <memory>
#include <vector>

#include "zelk/tree_store/page_store/page_allocator.h"

namespace zelk::test_support {

class FakeAllocator : public PageAllocator {
 public:
  explicit FakeAllocator(uint64_t page_size = 4096) : page_size_(page_size) {}

  StorageResult<PageMut> allocate_untracked(size_t bytes) override {
    if (fail_next_) {
      fail_next_ = false;
      return base::fail(StorageError::io(28));
    }
    uint8_t order = 0;
    while ((page_size_ << order) < bytes) ++order;
    auto buffer = std::make_shared<PageBytes>(page_size_ << order);
    PageNumber number(0, next_++, order);
    pages_[number.to_u64()] = buffer;
    return PageMut::wrap(number, std::span<uint8_t>(*buffer), buffer);
  }
  uint64_t get_page_size() const override { return page_size_; }

  PageBuffer page(PageNumber n) const { return pages_.at(n.to_u64()); }
  void fail_next() { fail_next_ = true; }

 private:
  uint64_t page_size_;
  uint32_t next_ = 0;
  bool fail_next_ = false;
  std::map<uint64_t, PageBuffer> pages_;
};

}  // namespace zelk::test_support
