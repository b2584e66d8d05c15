// What the page builders need of the page manager: a page of at least a
// given size for the running write transaction, and the base page size. The
// builders record the page in the transaction's page tracker themselves,
// under the tracker lock they already hold, so the allocation here skips
// that step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"

namespace zelk {

class PageAllocator {
 public:
  virtual ~PageAllocator() = default;
  virtual StorageResult<PageMut> allocate_untracked(size_t bytes) = 0;
  virtual uint64_t get_page_size() const = 0;
};

}  // namespace zelk
