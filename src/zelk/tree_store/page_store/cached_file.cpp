#include "zelk/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/panic.h"

namespace zelk {
namespace {

StorageError to_storage(const IoError& e) { return StorageError::io(e.code, e.message); }

PageBuffer zeroed(size_t length) { return std::make_shared<std::vector<uint8_t>>(length, 0); }

// A buffer that a reader may still hold is never changed under it: the
// writer gets its own copy. (Readers' guards may outlive their transaction,
// so a freed and reused page can still be referenced.)
PageBuffer exclusive(PageBuffer buffer) {
  if (buffer.use_count() > 1) return std::make_shared<std::vector<uint8_t>>(*buffer);
  return buffer;
}

}  // namespace

// ---- WritablePage ----

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::move(other.owner_);
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WritablePage::~WritablePage() { give_back(); }

void WritablePage::give_back() {
  if (!owner_) return;  // moved from
  std::lock_guard lock(owner_->mutex);
  auto* entry = owner_->buffer.cache.get_mut(offset_);
  if (entry == nullptr) base::panic(fmt::format("writable page {} not in write buffer", offset_));
  if (entry->has_value())
    base::panic(fmt::format("writable page {} handed out twice", offset_));
  *entry = std::move(buffer_);
  owner_.reset();
}

// ---- PagedCachedFile ----

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                                 uint64_t cache_budget)
    : backend_(std::move(backend)),
      page_size_(page_size),
      cache_budget_(cache_budget),
      write_buffer_(std::make_shared<SharedWriteBuffer>()) {}

StorageResult<void> PagedCachedFile::check_healthy() const {
  if (failed_.load(std::memory_order_acquire)) {
    if (closed_.load(std::memory_order_acquire))
      return base::fail(StorageError::database_closed());
    return base::fail(StorageError::previous_io());
  }
  return {};
}

template <class T>
StorageResult<T> PagedCachedFile::guard(IoResult<T> r) {
  if (!r) {
    failed_.store(true, std::memory_order_release);
    return base::fail(to_storage(r.error()));
  }
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

StorageResult<std::vector<uint8_t>> PagedCachedFile::read_direct(uint64_t offset, size_t length) {
  std::vector<uint8_t> out(length, 0);
  TRY_VOID(check_healthy());
  TRY_VOID(guard(backend_->read(offset, out)));
  return out;
}

StorageResult<PageBuffer> PagedCachedFile::read_direct_into_arc(uint64_t offset, size_t length) {
  auto buffer = zeroed(length);
  TRY_VOID(check_healthy());
  TRY_VOID(guard(backend_->read(offset, *buffer)));
  return buffer;
}

StorageResult<PageBuffer> PagedCachedFile::read(uint64_t offset, size_t length, CacheHint hint) {
  if (hint == CacheHint::CheckWriteBuffer) {
    std::lock_guard lock(write_buffer_->mutex);
    if (auto* entry = write_buffer_->buffer.cache.get_mut(offset)) {
      if (!entry->has_value())
        base::panic(fmt::format("read of page {} while it is handed out for writing", offset));
      return **entry;
    }
  }

  Stripe& s = stripe(offset);
  {
    std::shared_lock lock(s.lock);
    if (const PageBuffer* hit = s.cache.get(offset)) return *hit;
  }

  PageBuffer buffer = TRY(read_direct_into_arc(offset, length));

  uint64_t before = read_cache_bytes_.fetch_add(length);
  std::unique_lock lock(s.lock);
  if (auto old = s.cache.insert(offset, buffer)) before = read_cache_bytes_.fetch_sub((*old)->size());
  if (length != 0 && before + length + write_buffer_bytes_.load() > cache_budget_) {
    uint64_t evicted = 0;
    while (evicted < length) {
      auto victim = s.cache.pop_lowest_priority();
      if (!victim) break;
      evicted += victim->second->size();
    }
    read_cache_bytes_.fetch_sub(evicted);
  }
  return buffer;
}

void PagedCachedFile::evict_read_cache(uint64_t excess) {
  uint64_t start = eviction_cursor_.fetch_add(1);
  uint64_t evicted = 0;
  for (size_t i = 0; i < kStripes && evicted < excess; ++i) {
    Stripe& s = stripes_[(start + i) % kStripes];
    std::unique_lock lock(s.lock);
    while (evicted < excess) {
      auto victim = s.cache.pop_lowest_priority();
      if (!victim) break;
      evicted += victim->second->size();
      read_cache_bytes_.fetch_sub(victim->second->size());
    }
  }
}

StorageResult<WritablePage> PagedCachedFile::write(uint64_t offset, size_t length,
                                                   bool overwrite) {
  MAROLIN_ASSERT(offset % page_size_ == 0);
  std::lock_guard wlock(write_buffer_->mutex);
  auto& wb = write_buffer_->buffer.cache;

  PageBuffer kept;
  {
    Stripe& s = stripe(offset);
    std::unique_lock lock(s.lock);
    if (auto removed = s.cache.remove(offset)) {
      if ((*removed)->size() != length)
        base::panic(fmt::format("cache inconsistency {} != {} for offset {}", length,
                                (*removed)->size(), offset));
      read_cache_bytes_.fetch_sub(length);
      kept = std::move(*removed);
    }
  }

  if (auto* entry = wb.get_mut(offset)) {
    if (!entry->has_value())
      base::panic(fmt::format("page {} is already handed out for writing", offset));
    PageBuffer buffer = exclusive(std::move(**entry));
    entry->reset();
    return WritablePage(write_buffer_, offset, std::move(buffer));
  }

  uint64_t total = write_buffer_bytes_.fetch_add(length) + length;
  uint64_t half = cache_budget_ / 2;
  if (total > half) {
    uint64_t target = total - half;
    uint64_t freed = 0;
    while (freed < target) {
      size_t attempts = wb.size();
      std::optional<std::pair<uint64_t, std::optional<PageBuffer>>> victim;
      while (true) {
        victim = wb.pop_lowest_priority();
        if (!victim || victim->second.has_value()) break;
        // A page handed out cannot be written; keep it and try the next.
        wb.insert(victim->first, std::nullopt);
        victim.reset();
        if (attempts == 0 || --attempts == 0) break;
      }
      if (!victim) break;
      PageBuffer& page = *victim->second;
      auto written = [&]() -> StorageResult<void> {
        TRY_VOID(check_healthy());
        return guard(backend_->write(victim->first, *page));
      }();
      if (!written) {
        wb.insert(victim->first, std::move(victim->second));
        write_buffer_bytes_.fetch_sub(length);
        return base::fail(std::move(written).error());
      }
      write_buffer_bytes_.fetch_sub(page->size());
      freed += page->size();
    }
    total -= freed;
  }

  uint64_t cached = read_cache_bytes_.load();
  if (cached + total > cache_budget_) evict_read_cache(cached + total - cache_budget_);

  PageBuffer buffer;
  if (kept) {
    buffer = exclusive(std::move(kept));
  } else if (overwrite) {
    buffer = zeroed(length);
  } else {
    auto fetched = read_direct_into_arc(offset, length);
    if (!fetched) {
      write_buffer_bytes_.fetch_sub(length);
      return base::fail(std::move(fetched).error());
    }
    buffer = std::move(*fetched);
  }

  if (wb.insert(offset, std::nullopt)) base::panic("write buffer entry appeared twice");
  wb.get_mut(offset);  // marks the entry recently used
  return WritablePage(write_buffer_, offset, std::move(buffer));
}

StorageResult<void> PagedCachedFile::flush_write_buffer() {
  std::lock_guard wlock(write_buffer_->mutex);
  auto& wb = write_buffer_->buffer.cache;

  // Pages are written in file order, neighbours joined into one write of up
  // to 1 MiB: a bulk load dirties long runs of adjacent pages, and one
  // system call per page dominated its cost.
  std::vector<std::pair<uint64_t, const std::vector<uint8_t>*>> pending;
  pending.reserve(wb.size());
  wb.for_each([&](uint64_t offset, std::optional<PageBuffer>& page) {
    if (!page.has_value()) base::panic(fmt::format("flush while page {} is handed out", offset));
    pending.emplace_back(offset, page->get());
  });
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  constexpr size_t kJoinedWrite = size_t(1) << 20;
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < pending.size();) {
    size_t j = i + 1;
    uint64_t end = pending[i].first + pending[i].second->size();
    size_t bytes = pending[i].second->size();
    while (j < pending.size() && pending[j].first == end &&
           bytes + pending[j].second->size() <= kJoinedWrite) {
      end += pending[j].second->size();
      bytes += pending[j].second->size();
      ++j;
    }
    TRY_VOID(check_healthy());
    if (j == i + 1) {
      TRY_VOID(guard(backend_->write(pending[i].first, *pending[i].second)));
    } else {
      joined.clear();
      for (size_t k = i; k < j; ++k)
        joined.insert(joined.end(), pending[k].second->begin(), pending[k].second->end());
      TRY_VOID(guard(backend_->write(pending[i].first, joined)));
    }
    i = j;
  }

  bool moving = true;
  wb.for_each([&](uint64_t offset, std::optional<PageBuffer>& page) {
    if (!moving) return;
    uint64_t length = (*page)->size();
    uint64_t before = read_cache_bytes_.fetch_add(length);
    if (before + length > cache_budget_) {
      read_cache_bytes_.fetch_sub(length);
      moving = false;
      return;
    }
    Stripe& s = stripe(offset);
    std::unique_lock lock(s.lock);
    if (auto old = s.cache.insert(offset, std::move(*page))) read_cache_bytes_.fetch_sub((*old)->size());
  });

  write_buffer_bytes_.store(0);
  wb.clear();
  return {};
}

StorageResult<void> PagedCachedFile::flush() {
  TRY_VOID(flush_write_buffer());
  TRY_VOID(check_healthy());
  return guard(backend_->sync_data());
}

StorageResult<void> PagedCachedFile::sync_data() {
  TRY_VOID(check_healthy());
  return guard(backend_->sync_data());
}

void PagedCachedFile::invalidate_cache(uint64_t offset, size_t length) {
  Stripe& s = stripe(offset);
  std::unique_lock lock(s.lock);
  if (auto removed = s.cache.remove(offset)) {
    if ((*removed)->size() != length)
      base::panic(fmt::format("cache inconsistency {} != {} for offset {}", length,
                              (*removed)->size(), offset));
    read_cache_bytes_.fetch_sub(length);
  }
}

void PagedCachedFile::invalidate_cache_all() {
  for (Stripe& s : stripes_) {
    std::unique_lock lock(s.lock);
    while (auto victim = s.cache.pop_lowest_priority())
      read_cache_bytes_.fetch_sub(victim->second->size());
  }
}

void PagedCachedFile::cancel_pending_write(uint64_t offset) {
  MAROLIN_ASSERT(offset % page_size_ == 0);
  std::lock_guard wlock(write_buffer_->mutex);
  if (auto removed = write_buffer_->buffer.cache.remove(offset)) {
    if (!removed->has_value())
      base::panic(fmt::format("cancel of page {} while it is handed out", offset));
    write_buffer_bytes_.fetch_sub((**removed)->size());
  }
}

StorageResult<void> PagedCachedFile::resize(uint64_t length) {
  invalidate_cache_all();
  TRY_VOID(check_healthy());
  return guard(backend_->set_len(length));
}

StorageResult<uint64_t> PagedCachedFile::raw_file_len() {
  TRY_VOID(check_healthy());
  return guard(backend_->len());
}

StorageResult<void> PagedCachedFile::close() {
  closed_.store(true, std::memory_order_release);
  failed_.store(true, std::memory_order_release);
  auto r = backend_->close();
  if (!r) return base::fail(to_storage(r.error()));
  return {};
}

}  // namespace zelk
