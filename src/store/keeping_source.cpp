#include "store/internal/keeping_source.h"

namespace store {

base::Result<size_t, pgn::IoError> KeepingSource::read(uint8_t* buf, size_t n) {
  // The tokenizer has consumed everything handed on so far but what it
  // still holds in its buffer, which it never drops: a skip drops by its
  // count of consumed bytes.
  if (skip_ && skip_->open) drop_skipped();
  auto got = source_.read(buf, n);
  if (got) kept_.append(reinterpret_cast<const char*>(buf), *got);
  return got;
}

void KeepingSource::end_skip(bool at_line_start) {
  drop_skipped();
  if (skip_->dropped_to > skip_->start) {
    kept_.insert(skip_->start - skip_->base, 1, at_line_start ? '\n' : ' ');
    base_ -= 1;
  }
  skip_->open = false;
}

std::string KeepingSource::take(size_t end) {
  // A run skipped after `end` has only shifted what follows it.
  const size_t n = end - (skip_ && end <= skip_->start ? skip_->base : base_);
  std::string out(kept_, 0, n);
  kept_.erase(0, n);
  base_ += n;
  if (skip_) skip_->base += n;
  return out;
}

void KeepingSource::drop_skipped() {
  const size_t now = tokenizer_->consumed();
  if (now <= skip_->dropped_to) return;
  kept_.erase(skip_->dropped_to - base_, now - skip_->dropped_to);
  base_ += now - skip_->dropped_to;
  skip_->dropped_to = now;
}

}  // namespace store
