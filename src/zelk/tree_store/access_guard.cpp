/*
 * Gives access to a byte range in a page or an owned string, and can put off removing a leaf entry
 * until its guard is released. A pending removal belongs to one guard at a time: moving the guard
 * hands it on, and it is cleared before it runs so that it cannot run twice.
 */
#include "zelk/tree_store/access_guard.h"

#include <exception>

#include "base/panic.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/leaf.h"

namespace zelk {

RawGuard RawGuard::on_page(PageImpl page, size_t offset, size_t length) {
  return RawGuard(std::move(page), offset, length);
}

RawGuard RawGuard::owned(ByteString bytes) {
  // The size is read before the move empties the string.
  size_t n = bytes.size();
  return RawGuard(EitherPage(std::move(bytes)), 0, n, std::nullopt);
}

RawGuard RawGuard::remove_on_release(PageMut page, size_t offset, size_t length,
                                     size_t position, std::optional<size_t> key_width,
                                     std::optional<size_t> value_width) {
  return RawGuard(EitherPage(std::move(page)), offset, length,
                  Removal{position, key_width, value_width});
}

// A moved-from optional still holds a value, so it is exchanged for none; otherwise both guards
// would remove an entry.
RawGuard::RawGuard(RawGuard&& other) noexcept
    : page_(std::move(other.page_)),
      offset_(other.offset_),
      length_(other.length_),
      removal_(std::exchange(other.removal_, std::nullopt)) {}

RawGuard& RawGuard::operator=(RawGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own removal must run while it still holds its page.
    release();
    page_ = std::move(other.page_);
    offset_ = other.offset_;
    length_ = other.length_;
    removal_ = std::exchange(other.removal_, std::nullopt);
  }
  return *this;
}

RawGuard::~RawGuard() {
  if (removal_) release();
}

ByteView RawGuard::bytes() const {
  ByteView all = std::visit(
      [](const auto& holder) -> ByteView {
        using H = std::decay_t<decltype(holder)>;
        if constexpr (std::is_same_v<H, ByteString>) return ByteView(holder);
        else return holder.memory();
      },
      page_);
  // The view is valid only as long as the guard keeps its holder.
  return all.subspan(offset_, length_);
}

void RawGuard::release() noexcept {
  if (!removal_) return;
  Removal removal = *removal_;
  removal_.reset();
  // While the thread is already unwinding from a panic the leaf is of no
  // interest any more; a second panic here would end the process.
  if (std::uncaught_exceptions() > 0) return;
  auto* page = std::get_if<PageMut>(&page_);
  if (page == nullptr) base::panic("internal error: entered unreachable code");
  // Until this point the entry's bytes were still in the leaf and readable through bytes().
  LeafMutator mutator(page->memory_mut(), removal.key_width, removal.value_width);
  mutator.remove(removal.position);
}

}  // namespace zelk
