/*
 * Simulates a file whose unsynced changes can be lost. A write or length change reaches current_
 * at once and is queued in pending_, while durable_ moves only on a sync, which copies current_
 * and empties the queue. Crash images replay chosen queue entries over a copy of durable_, in
 * their original order. Each backend operation asks take_failure first, so an injected error
 * returns before any image or the queue changes.
 */
#include "support/crash_backend.h"

#include <algorithm>
#include <cstring>

namespace zelk::testing {

MemoryDisk::MemoryDisk(std::vector<uint8_t> image) : durable_(image), current_(std::move(image)) {}

void MemoryDisk::fail_on(Op op, IoError error, size_t skip, bool sticky) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, std::move(error), skip, sticky});
}

void MemoryDisk::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

size_t MemoryDisk::count(Op op) const {
  std::lock_guard lock(mutex_);
  return counts_[size_t(op)];
}

// The caller must hold mutex_. The call is counted even when it then fails. Each matching entry
// passed over loses one skip: with skip 2, two calls succeed and the third gets the error. The
// first match at skip 0 ends the search, so later entries keep their skips.
std::optional<IoError> MemoryDisk::take_failure(Op op) {
  ++counts_[size_t(op)];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    IoError e = it->error;
    if (!it->sticky) failures_.erase(it);
    return e;
  }
  return std::nullopt;
}

// The limit cuts writes only; a length change applies whole. A write starting past the end
// zero-fills the gap, but one cut to 0 bytes does not even grow the image.
void MemoryDisk::apply(std::vector<uint8_t>& image, const Pending& p, size_t limit) {
  if (!p.is_write) {
    image.resize(p.offset, 0);
    return;
  }
  size_t n = std::min(limit, p.data.size());
  if (n == 0) return;
  if (image.size() < p.offset + n) image.resize(p.offset + n, 0);
  std::memcpy(image.data() + p.offset, p.data.data(), n);
}

std::vector<uint8_t> MemoryDisk::durable_image() const {
  std::lock_guard lock(mutex_);
  return durable_;
}

std::vector<uint8_t> MemoryDisk::current_image() const {
  std::lock_guard lock(mutex_);
  return current_;
}

size_t MemoryDisk::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<MemoryDisk::Pending> MemoryDisk::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::vector<uint8_t> MemoryDisk::crash_image(const std::vector<bool>& keep,
                                             std::optional<Torn> torn) const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> image = durable_;
  for (size_t i = 0; i < pending_.size(); ++i) {
    // The torn entry is replayed in part whatever keep says about it; entries beyond the end of
    // keep are dropped.
    if (torn && torn->index == i) {
      apply(image, pending_[i], torn->kept_bytes);
    } else if (i < keep.size() && keep[i]) {
      apply(image, pending_[i], SIZE_MAX);
    }
  }
  return image;
}

std::vector<uint8_t> MemoryDisk::random_crash_image(uint64_t seed) const {
  std::mt19937_64 rng(seed);
  // pending() releases mutex_ before crash_image takes it again; holding it here would lock a
  // non-recursive mutex twice.
  std::vector<Pending> ops = pending();
  std::vector<bool> keep(ops.size());
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = (rng() & 1) != 0;
  std::optional<Torn> torn;
  std::vector<size_t> big;
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].is_write && ops[i].data.size() > 512) big.push_back(i);
  if (!big.empty() && (rng() % 4) == 0) {
    size_t i = big[rng() % big.size()];
    size_t sectors = ops[i].data.size() / 512;
    // A 1300-byte write has 2 full sectors, so 0, 512 or 1024 of its bytes survive.
    torn = Torn{i, 512 * size_t(rng() % (sectors + 1))};
  }
  return crash_image(keep, torn);
}

IoResult<uint64_t> MemoryDisk::len() {
  std::lock_guard lock(mutex_);
  if (auto e = take_failure(Op::Len)) return base::fail(*e);
  return uint64_t(current_.size());
}

IoResult<void> MemoryDisk::read(uint64_t offset, std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (auto e = take_failure(Op::Read)) return base::fail(*e);
  if (out.empty()) return {};
  // Checking offset first keeps the unsigned subtraction from wrapping.
  if (offset > current_.size() || current_.size() - offset < out.size())
    return base::fail(IoError::unexpected_eof());
  std::memcpy(out.data(), current_.data() + offset, out.size());
  return {};
}

IoResult<void> MemoryDisk::set_len(uint64_t length) {
  std::lock_guard lock(mutex_);
  if (auto e = take_failure(Op::SetLen)) return base::fail(*e);
  Pending p{false, length, {}};
  apply(current_, p, SIZE_MAX);
  pending_.push_back(std::move(p));
  return {};
}

IoResult<void> MemoryDisk::sync_data() {
  std::lock_guard lock(mutex_);
  if (auto e = take_failure(Op::Sync)) return base::fail(*e);
  durable_ = current_;
  pending_.clear();
  return {};
}

IoResult<void> MemoryDisk::write(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (auto e = take_failure(Op::Write)) return base::fail(*e);
  if (data.empty()) return {};
  Pending p{true, offset, std::vector<uint8_t>(data.begin(), data.end())};
  apply(current_, p, SIZE_MAX);
  pending_.push_back(std::move(p));
  return {};
}

IoResult<void> MemoryDisk::close() {
  std::lock_guard lock(mutex_);
  if (auto e = take_failure(Op::Close)) return base::fail(*e);
  return {};
}

}  // namespace zelk::testing
