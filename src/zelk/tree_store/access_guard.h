// Access guards hand one stored key or value to its reader without copying
// it out of its page: the guard keeps the page alive and knows where in the
// page the bytes lie. A guard on a value removed from a leaf of the running
// write transaction carries the removal itself: the entry leaves the leaf
// when the guard is released, so the caller reads the value first.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/tree_store/page_store/base.h"
#include "zelk/types.h"

namespace zelk {

// What a guard holds its bytes in: a shared read-only page (also the form
// that keeps a freed page's bytes readable), a writable page held
// exclusively, or a buffer of its own.
using EitherPage = std::variant<PageImpl, PageMut, ByteString>;

// The untyped guard: a holder and a byte range inside it.
class RawGuard {
 public:
  // A plain guard over bytes of a shared page.
  static RawGuard on_page(PageImpl page, size_t offset, size_t length);
  // A guard owning its bytes (a copy of a value whose page is being changed).
  static RawGuard owned(ByteString bytes);
  // A guard over a value of a writable leaf of the running transaction that
  // removes entry `position` from the leaf when released.
  static RawGuard remove_on_release(PageMut page, size_t offset, size_t length,
                                    size_t position, std::optional<size_t> key_width,
                                    std::optional<size_t> value_width);

  RawGuard(RawGuard&& other) noexcept;
  RawGuard& operator=(RawGuard&& other) noexcept;
  RawGuard(const RawGuard&) = delete;
  RawGuard& operator=(const RawGuard&) = delete;
  ~RawGuard();

  ByteView bytes() const;
  size_t offset() const { return offset_; }
  size_t length() const { return length_; }
  const EitherPage& holder() const { return page_; }
  bool removes_on_release() const { return removal_.has_value(); }

 private:
  struct Removal {
    size_t position;
    std::optional<size_t> key_width;
    std::optional<size_t> value_width;
  };
  RawGuard(EitherPage page, size_t offset, size_t length, std::optional<Removal> removal)
      : page_(std::move(page)), offset_(offset), length_(length), removal_(removal) {}
  RawGuard(PageImpl page, size_t offset, size_t length)
      : page_(std::in_place_type<PageImpl>, std::move(page)), offset_(offset), length_(length) {}
  void release() noexcept;

  EitherPage page_;
  size_t offset_ = 0;
  size_t length_ = 0;
  std::optional<Removal> removal_;
};

// A typed guard: the bytes of one stored key or value of type T, decoded on
// request.
template <StoredValue T>
class AccessGuard {
 public:
  explicit AccessGuard(RawGuard&& raw) : raw_(std::move(raw)) {}

  // The decoded value; it may point into the guard's page, so it lives no
  // longer than the guard. Only damaged stored bytes fail to decode.
  StorageResult<typename Value<T>::Decoded> value() const { return Value<T>::from_bytes(raw_.bytes()); }
  ByteView bytes() const { return raw_.bytes(); }
  const RawGuard& raw() const { return raw_; }
  RawGuard into_raw() && { return std::move(raw_); }

 private:
  RawGuard raw_;
};

}  // namespace zelk
