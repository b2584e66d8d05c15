/*
 * Copies, grows and searches the move list, keeping `data_` on the storage in use: the inline
 * slots or the heap block.
 */
#include "rules/moves.h"

#include <algorithm>

namespace rules {

MoveList& MoveList::operator=(const MoveList& o) {
  if (this == &o) return *this;
  size_ = 0;
  if (o.size_ > capacity_) {
    heap_.reset(new Move[o.capacity_]);
    data_ = heap_.get();
    capacity_ = o.capacity_;
  }
  std::copy(o.begin(), o.end(), data_);
  size_ = o.size_;
  return *this;
}

void MoveList::grow() {
  const std::size_t cap = capacity_ * 2;
  std::unique_ptr<Move[]> bigger(new Move[cap]);
  std::copy(data_, data_ + size_, bigger.get());
  // Taking over the new block frees any old one, so the moves must be copied out before this.
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = cap;
}

std::optional<std::size_t> MoveList::index_of(const Move& m) const {
  for (std::size_t i = 0; i < size_; ++i)
    if (data_[i] == m) return i;
  return std::nullopt;
}

}  // namespace rules
