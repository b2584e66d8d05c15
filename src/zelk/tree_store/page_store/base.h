// Page numbers, page handles and the small records every store layer shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "zelk/tree_store/page_store/page_memory.h"

namespace zelk {

// The database header occupies the first 320 bytes of the first base page.
inline constexpr uint32_t DB_HEADER_SIZE = 320;
// The page size every store this program opens uses.
inline constexpr uint32_t DEFAULT_PAGE_SIZE = 4096;
// A region never holds more than 2^20 base pages, so orders stop at 20.
inline constexpr uint8_t MAX_MAX_PAGE_ORDER = 20;
inline constexpr uint32_t MAX_REGIONS = 1u << 20;

// A 128-bit page checksum (XXH3-128, seed 0); stored little-endian, low
// 64 bits first.
using Checksum = unsigned __int128;

// Names one allocation: a block of 2^page_order base pages inside a region,
// page_index counted in units of the block's own size. The packed u64 form is
// what the file stores wherever a page refers to another.
class PageNumber {
 public:
  constexpr PageNumber() = default;
  constexpr PageNumber(uint32_t region, uint32_t page_index, uint8_t page_order)
      : region_(region), page_index_(page_index), page_order_(page_order) {}

  constexpr uint32_t region() const { return region_; }
  constexpr uint32_t page_index() const { return page_index_; }
  constexpr uint8_t page_order() const { return page_order_; }

  // Packed form: index in bits 0-19, region in bits 20-39, order in 59-63.
  constexpr uint64_t to_u64() const {
    return uint64_t(page_index_ & 0xfffff) | (uint64_t(region_ & 0xfffff) << 20) |
           (uint64_t(page_order_ & 0x1f) << 59);
  }
  // Inverse of to_u64; an order-k page keeps only the low 20 - k index bits.
  static constexpr PageNumber from_u64(uint64_t v) {
    uint8_t order = uint8_t(v >> 59);
    uint32_t region = uint32_t((v >> 20) & 0xfffff);
    uint32_t mask = order >= 20 ? 0 : (0xfffffu >> order);
    uint32_t index = uint32_t(v) & mask;
    return PageNumber(region, index, order);
  }

  std::array<uint8_t, 8> to_le_bytes() const;
  static PageNumber from_le_bytes(std::span<const uint8_t, 8> bytes);

  // Byte offset of the page in the file for the given geometry.
  constexpr uint64_t address_range_start(uint64_t page_size, uint64_t region_size,
                                         uint64_t region_header_size) const {
    return page_size + uint64_t(region_) * region_size + region_header_size +
           uint64_t(page_index_) * (page_size << page_order_);
  }
  constexpr uint64_t byte_length(uint64_t page_size) const { return page_size << page_order_; }

  // "r2.5/1": region, index, order.
  std::string debug_string() const;

  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
  friend constexpr auto operator<=>(const PageNumber& a, const PageNumber& b) {
    return std::tuple(a.region_, a.page_index_, a.page_order_) <=>
           std::tuple(b.region_, b.page_index_, b.page_order_);
  }

 private:
  uint32_t region_ = 0;
  uint32_t page_index_ = 0;
  uint8_t page_order_ = 0;
};

// Hash of u64 keys (file offsets of the page cache): the key multiplied by
// a fixed odd constant, then rotated.
struct FastHasherU64 {
  size_t operator()(uint64_t key) const noexcept {
    uint64_t h = key * 0xf1357aea2e62a9c5ull;
    return size_t((h << 26) | (h >> 38));
  }
};

// Hash of the page manager's page-number sets: the packed form, hashed as
// a u64 key.
struct FastHasher64 {
  size_t operator()(const PageNumber& p) const noexcept { return FastHasherU64{}(p.to_u64()); }
};

using PageNumberSet = std::unordered_set<PageNumber, FastHasher64>;

// Root page, root checksum and entry count of one B-tree: 32 bytes wherever
// stored (commit slots, table definitions, sub-tree values).
struct BtreeHeader {
  static constexpr size_t SERIALIZED_SIZE = 32;

  PageNumber root;
  Checksum checksum = 0;
  uint64_t length = 0;

  // Bytes 0-7 packed root page, 8-23 checksum (low half first), 24-31 count.
  std::array<uint8_t, SERIALIZED_SIZE> to_le_bytes() const;
  static BtreeHeader from_le_bytes(std::span<const uint8_t, SERIALIZED_SIZE> bytes);

  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

// A page's bytes, shared by counted reference between the page cache and its
// readers. Once shared, a buffer is never changed.
using PageBuffer = std::shared_ptr<PageBytes>;

// A read-only page: its shared buffer and its number. Holding it keeps the
// buffer alive whatever the cache does meanwhile. `own_write` marks a page
// served from the write transaction's write buffer: this process built its
// bytes, so the checks for pages damaged in the file need not run on it.
class PageImpl {
 public:
  PageImpl(PageNumber number, PageBuffer buffer, bool own_write = false)
      : number_(number), buffer_(std::move(buffer)), own_write_(own_write) {}

  std::span<const uint8_t> memory() const { return {buffer_->data(), buffer_->size()}; }
  PageNumber get_page_number() const { return number_; }
  const PageBuffer& buffer() const { return buffer_; }
  bool own_write() const { return own_write_; }

 private:
  PageNumber number_;
  PageBuffer buffer_;
  bool own_write_ = false;
};

// A writable page: a page of the running write transaction, handed to one
// writer at a time. `owner` is whatever keeps the bytes checked out of the
// write buffer (the page cache's writable handle); destroying it gives the
// buffer back.
class PageMut {
 public:
  using Owner = std::unique_ptr<void, void (*)(void*)>;

  PageMut(PageNumber number, std::span<uint8_t> bytes, Owner owner)
      : number_(number), bytes_(bytes), owner_(std::move(owner)) {}

  // Wraps any movable owner object (e.g. the cache's writable page).
  template <class T>
  static PageMut wrap(PageNumber number, std::span<uint8_t> bytes, T&& owner) {
    using U = std::decay_t<T>;
    Owner o(new U(std::forward<T>(owner)), [](void* p) { delete static_cast<U*>(p); });
    return PageMut(number, bytes, std::move(o));
  }

  PageMut(PageMut&&) noexcept = default;
  PageMut& operator=(PageMut&&) noexcept = default;
  PageMut(const PageMut&) = delete;
  PageMut& operator=(const PageMut&) = delete;

  std::span<const uint8_t> memory() const { return bytes_; }
  std::span<uint8_t> memory_mut() { return bytes_; }
  PageNumber get_page_number() const { return number_; }

 private:
  PageNumber number_;
  std::span<uint8_t> bytes_;
  Owner owner_;
};

// Records the pages one write transaction allocated (and did not free again).
// Kept behind a mutex by the transaction; once Closed its set has been taken
// and any further use is a broken invariant.
class PageTrackerPolicy {
 public:
  struct Ignore {};
  struct Closed {};
  using State = std::variant<Ignore, PageNumberSet, Closed>;

  static PageTrackerPolicy ignore() { return PageTrackerPolicy(Ignore{}); }
  static PageTrackerPolicy track() { return PageTrackerPolicy(PageNumberSet{}); }

  void insert(PageNumber page);
  void remove(PageNumber page);
  // Takes the tracked set and closes the tracker (empty set for Ignore).
  PageNumberSet close();

  bool is_ignore() const { return std::holds_alternative<Ignore>(state_); }
  bool is_closed() const { return std::holds_alternative<Closed>(state_); }
  const PageNumberSet* tracked() const { return std::get_if<PageNumberSet>(&state_); }

 private:
  explicit PageTrackerPolicy(State s) : state_(std::move(s)) {}
  State state_;
};

// A write transaction's page tracker behind its lock, shared by counted
// reference between the transaction and the tree handles it builds.
struct SharedPageTracker {
  std::mutex mutex;
  PageTrackerPolicy policy = PageTrackerPolicy::ignore();

  // Whether the transaction records the pages it allocates. It does not
  // change while one of its tables is being changed, so a change asks once.
  bool tracks() {
    std::lock_guard lock(mutex);
    return !policy.is_ignore();
  }
};

}  // namespace zelk
