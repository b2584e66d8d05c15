#include "zelk/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/panic.h"

namespace zelk {
namespace {

StorageError to_storage(const IoError& e) { return StorageError::io(e.code, e.message); }

PageBuffer zeroed(size_t length) { return std::make_shared<PageBytes>(length); }

// A buffer that a reader may still hold is never changed under it: the
// writer gets its own copy. (Readers' guards may outlive their transaction,
// so a freed and reused page can still be referenced.)
PageBuffer exclusive(PageBuffer buffer) {
  if (buffer.use_count() > 1) return std::make_shared<PageBytes>(*buffer);
  return buffer;
}

}  // namespace

// ---- WritablePage ----

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::move(other.owner_);
    entry_ = other.entry_;
    offset_ = other.offset_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WritablePage::~WritablePage() { give_back(); }

void WritablePage::give_back() {
  if (!owner_) return;  // moved from
  std::lock_guard lock(owner_->shard(offset_).mutex);
  if (entry_->buffer) base::panic(fmt::format("writable page {} handed out twice", offset_));
  entry_->buffer = std::move(buffer_);
  owner_.reset();
}

// ---- PagedCachedFile ----

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                                 uint64_t cache_budget)
    : backend_(std::move(backend)),
      page_size_(page_size),
      cache_budget_(cache_budget),
      write_buffer_(std::make_shared<SharedWriteBuffer>()),
      checked_views_(std::make_unique<CheckedViewSet[]>(size_t(1) << kCheckedViewSetBits)) {}

namespace {

// A bijective mix of 64 bits: every input bit reaches every output bit.
uint64_t fold(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  return x ^ (x >> 32);
}

}  // namespace

// The checksum is already a strong hash of the page's bytes, so folding the
// other fields into it with a few multiplications is enough; a general hash
// over all of them cost a call and more work on every leaf a query read.
uint64_t PagedCachedFile::view_fingerprint(uint64_t offset, uint64_t page, Checksum expected,
                                           std::optional<size_t> key_width,
                                           std::optional<size_t> value_width) {
  const uint64_t widths = (key_width ? uint64_t(*key_width) + 1 : 0) |
                          (value_width ? uint64_t(*value_width) + 1 : 0) << 32;
  const uint64_t place = fold(offset ^ fold(page ^ fold(widths)));
  const uint64_t h = fold(uint64_t(expected) ^ place) ^ uint64_t(expected >> 64);
  return h == 0 ? 1 : h;
}

bool PagedCachedFile::view_checked(uint64_t fingerprint) const {
  for (const auto& slot : checked_view_set(fingerprint).fingerprints)
    if (slot.load(std::memory_order_relaxed) == fingerprint) return true;
  return false;
}

void PagedCachedFile::note_view_checked(uint64_t fingerprint) {
  auto& slots = checked_view_set(fingerprint).fingerprints;
  for (auto& slot : slots) {
    uint64_t seen = slot.load(std::memory_order_relaxed);
    if (seen == fingerprint) return;
    if (seen == 0 && slot.compare_exchange_strong(seen, fingerprint, std::memory_order_relaxed)) return;
  }
  // A full set: a place picked by the fingerprint's low bits gives way.
  slots[fingerprint & 7].store(fingerprint, std::memory_order_relaxed);
}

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
    StorageError error = to_storage(r.error());
    set_failed(error);
    return base::fail(std::move(error));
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

PageBuffer PagedCachedFile::read_dirty(uint64_t offset) {
  auto& shard = write_buffer_->shard(offset);
  std::lock_guard lock(shard.mutex);
  auto& pages = shard.pages;
  auto it = pages.find(offset);
  if (it == pages.end()) return nullptr;
  if (!it->second.buffer)
    base::panic(fmt::format("read of page {} while it is handed out for writing", offset));
  return it->second.buffer;
}

StorageResult<void> PagedCachedFile::read_ahead(uint64_t offset, std::span<uint8_t> out) {
  TRY_VOID(check_healthy());
  auto r = backend_->read(offset, out);
  if (!r) return base::fail(to_storage(r.error()));
  return {};
}

std::optional<std::span<const uint8_t>> PagedCachedFile::view(uint64_t offset, size_t length) {
  if (failed()) return std::nullopt;
  return backend_->view(offset, length);
}

bool PagedCachedFile::in_read_cache(uint64_t offset) {
  Stripe& s = stripe(offset);
  std::shared_lock lock(s.lock);
  return s.cache.get(offset) != nullptr;
}

bool PagedCachedFile::offer_to_read_cache(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t length = bytes.size();
  if (read_cache_bytes_.load() + length + write_buffer_bytes_.load() > cache_budget_) return false;
  if (failed()) return false;
  Stripe& s = stripe(offset);
  std::unique_lock lock(s.lock);
  if (s.cache.get(offset) != nullptr) return false;
  // Checked again under the lock against racing offers; a race with a
  // plain read only ever overshoots by a page, as two misses would.
  uint64_t before = read_cache_bytes_.fetch_add(length);
  if (before + length + write_buffer_bytes_.load() > cache_budget_) {
    read_cache_bytes_.fetch_sub(length);
    return false;
  }
  auto buffer = std::make_shared<PageBytes>(length);
  std::copy(bytes.begin(), bytes.end(), buffer->data());
  s.cache.insert(offset, std::move(buffer));
  return true;
}

StorageResult<PageBuffer> PagedCachedFile::read(uint64_t offset, size_t length, CacheHint hint) {
  NotedBuffer read = TRY(read_noted(offset, length, hint));
  return std::move(read.buffer);
}

StorageResult<PagedCachedFile::NotedBuffer> PagedCachedFile::read_noted(uint64_t offset,
                                                                        size_t length,
                                                                        CacheHint hint) {
  if (hint == CacheHint::CheckWriteBuffer) {
    if (PageBuffer dirty = read_dirty(offset)) return NotedBuffer{std::move(dirty), 0, false};
  }

  Stripe& s = stripe(offset);
  {
    std::shared_lock lock(s.lock);
    if (auto hit = s.cache.get_noted(offset)) return NotedBuffer{*hit->buffer, hit->note, true};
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
  return NotedBuffer{std::move(buffer), 0, true};
}

void PagedCachedFile::set_note(uint64_t offset, const PageBuffer& buffer, uint64_t note) {
  Stripe& s = stripe(offset);
  std::shared_lock lock(s.lock);
  s.cache.set_note(offset, buffer, note);
}

void PagedCachedFile::evict_read_cache(uint64_t excess) {
  uint64_t start = eviction_cursor_.fetch_add(1);
  uint64_t evicted = 0;
  // An empty read cache ends the walk: while an early write-out runs, the
  // write buffer alone is over the budget and every page taken for writing
  // came here, and walked every stripe's lock for nothing.
  for (size_t i = 0; i < kStripes && evicted < excess && read_cache_bytes_.load() > 0; ++i) {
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
  // A new page's zeroed buffer is made before the lock is taken.
  PageBuffer fresh = overwrite ? zeroed(length) : nullptr;
  auto& shard = write_buffer_->shard(offset);
  {
    std::lock_guard wlock(shard.mutex);
    // The common case: a page this transaction already holds.
    if (auto it = shard.pages.find(offset); it != shard.pages.end()) {
      DirtyPage& entry = it->second;
      if (!entry.buffer) base::panic(fmt::format("page {} is already handed out for writing", offset));
      entry.last_use = ++write_buffer_->clock;
      PageBuffer buffer = exclusive(std::move(entry.buffer));
      return WritablePage(write_buffer_, &entry, offset, std::move(buffer));
    }
  }
  // A page new to the buffer: the transaction changes each page from one
  // thread only, so nobody adds it meanwhile.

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

  uint64_t dirty = write_buffer_bytes_.load();
  if (dirty + length > cache_budget_) {
    const bool wait = dirty + length > 4 * cache_budget_;
    auto written = write_out_coldest(dirty + length - cache_budget_, length, wait);
    if (!written) {
      if (kept) {
        // Back where it was, so the failed call changes nothing.
        Stripe& s = stripe(offset);
        std::unique_lock lock(s.lock);
        if (!s.cache.insert(offset, std::move(kept))) read_cache_bytes_.fetch_add(length);
      }
      return base::fail(std::move(written).error());
    }
  }
  uint64_t total = write_buffer_bytes_.fetch_add(length) + length;
  uint64_t cached = read_cache_bytes_.load();
  if (cached + total > cache_budget_) evict_read_cache(cached + total - cache_budget_);

  PageBuffer buffer;
  if (kept) {
    buffer = exclusive(std::move(kept));
  } else if (overwrite) {
    buffer = std::move(fresh);
  } else {
    auto fetched = read_direct_into_arc(offset, length);
    if (!fetched) {
      write_buffer_bytes_.fetch_sub(length);
      return base::fail(std::move(fetched).error());
    }
    buffer = std::move(*fetched);
  }

  std::lock_guard wlock(shard.mutex);
  auto [it, inserted] = shard.pages.try_emplace(offset);
  if (!inserted) base::panic("write buffer entry appeared twice");
  it->second.last_use = ++write_buffer_->clock;
  return WritablePage(write_buffer_, &it->second, offset, std::move(buffer));
}

StorageResult<void> PagedCachedFile::write_runs(
    std::span<const std::pair<uint64_t, const PageBuffer*>> pages, bool start_writeback) {
  // Neighbouring pages go out as one vectored write: a bulk load dirties
  // long runs of adjacent pages, and one system call per page dominated its
  // cost. No bytes are copied.
  constexpr size_t kRunBytes = size_t(8) << 20;
  std::vector<std::span<const uint8_t>> parts;
  for (size_t i = 0; i < pages.size();) {
    parts.clear();
    uint64_t start = pages[i].first;
    uint64_t end = start;
    size_t j = i;
    while (j < pages.size() && pages[j].first == end && end - start < kRunBytes) {
      const PageBytes& bytes = **pages[j].second;
      parts.emplace_back(bytes.data(), bytes.size());
      end += bytes.size();
      ++j;
    }
    TRY_VOID(check_healthy());
    if (parts.size() == 1) TRY_VOID(guard(backend_->write(start, parts[0])));
    else TRY_VOID(guard(backend_->write_vectored(start, parts)));
    if (start_writeback) backend_->start_writeback(start, end - start);
    i = j;
  }
  return {};
}

StorageResult<void> PagedCachedFile::write_out_coldest(uint64_t needed, uint64_t incoming, bool wait) {
  // One write-out at a time; a caller that finds one running goes on over
  // the budget rather than waiting for it, up to the point where it must.
  std::unique_lock one(write_buffer_->writing_out, std::try_to_lock);
  if (!one.owns_lock()) {
    if (!wait) return {};
    ++writers_waiting_;
    one.lock();
    --writers_waiting_;
    // The write-out waited for took pages out: what is still over the
    // budget goes now.
    const uint64_t now = write_buffer_bytes_.load();
    if (now + incoming <= cache_budget_) return {};
    needed = now + incoming - cache_budget_;
  }
  uint64_t bytes = write_buffer_bytes_.load();
  uint64_t target = std::max(needed, bytes / 4);

  struct Aged {
    uint64_t last_use, offset, size;
  };
  std::vector<Aged> by_age;
  for (auto& shard : write_buffer_->shards) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [offset, entry] : shard.pages) {
      // Handed-out pages stay, and so does the header: it names a commit
      // and goes out only with the commit's own flush.
      if (entry.buffer && offset >= page_size_) by_age.push_back(Aged{entry.last_use, offset, entry.buffer->size()});
    }
  }
  std::sort(by_age.begin(), by_age.end(), [](const Aged& a, const Aged& b) { return a.last_use < b.last_use; });
  uint64_t total = 0;
  size_t count = 0;
  while (count < by_age.size() && total < target) total += by_age[count++].size;
  by_age.resize(count);
  std::sort(by_age.begin(), by_age.end(), [](const Aged& a, const Aged& b) { return a.offset < b.offset; });

  // The chosen buffers are shared while they are written, so a page taken
  // for changing meanwhile gets a copy of its own (see exclusive()). A page
  // handed out or freed since it was listed is left alone.
  std::vector<std::pair<uint64_t, PageBuffer>> chosen;
  chosen.reserve(by_age.size());
  for (const Aged& aged : by_age) {
    auto& shard = write_buffer_->shard(aged.offset);
    std::lock_guard lock(shard.mutex);
    auto it = shard.pages.find(aged.offset);
    if (it != shard.pages.end() && it->second.buffer) chosen.emplace_back(aged.offset, it->second.buffer);
  }
  if (chosen.empty()) return {};
  std::vector<std::pair<uint64_t, const PageBuffer*>> runs;
  runs.reserve(chosen.size());
  for (const auto& [offset, buffer] : chosen) runs.emplace_back(offset, &buffer);

  // The file is written without any lock, so that other threads of the
  // transaction can go on changing pages meanwhile. On failure every page
  // stays buffered: the ones already written are simply written again later.
  // The pages go on to the device at once: left to the system, they
  // waited for the commit's sync, and the disk idled while the transaction
  // worked and then held up its commit.
  TRY_VOID(write_runs(runs, true));
  // A page changed, handed out or freed while it was being written stays
  // as it now is; the others are on file and leave the buffer.
  uint64_t freed = 0;
  for (const auto& [offset, buffer] : chosen) {
    auto& shard = write_buffer_->shard(offset);
    std::lock_guard lock(shard.mutex);
    auto it = shard.pages.find(offset);
    if (it == shard.pages.end() || it->second.buffer != buffer) continue;
    freed += buffer->size();
    shard.pages.erase(it);
  }
  write_buffer_bytes_.fetch_sub(freed);
  return {};
}

StorageResult<void> PagedCachedFile::flush_write_buffer() {
  // Every shard, in order: no other thread holds two shard locks.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(SharedWriteBuffer::kShards);
  for (auto& shard : write_buffer_->shards) locks.emplace_back(shard.mutex);

  std::vector<std::pair<uint64_t, const PageBuffer*>> pending;
  for (auto& shard : write_buffer_->shards) {
    for (const auto& [offset, entry] : shard.pages) {
      if (!entry.buffer) base::panic(fmt::format("flush while page {} is handed out", offset));
      pending.emplace_back(offset, &entry.buffer);
    }
  }
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  TRY_VOID(write_runs(pending, false));

  // The written pages stay readable from the read cache while it has room.
  bool moving = true;
  for (auto& shard : write_buffer_->shards) {
    for (auto& [offset, entry] : shard.pages) {
      if (!moving) break;
      uint64_t length = entry.buffer->size();
      uint64_t before = read_cache_bytes_.fetch_add(length);
      if (before + length > cache_budget_) {
        read_cache_bytes_.fetch_sub(length);
        moving = false;
        break;
      }
      Stripe& s = stripe(offset);
      std::unique_lock lock(s.lock);
      if (auto old = s.cache.insert(offset, std::move(entry.buffer)))
        read_cache_bytes_.fetch_sub((*old)->size());
    }
    shard.pages.clear();
  }
  write_buffer_bytes_.store(0);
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
  auto& shard = write_buffer_->shard(offset);
  std::lock_guard wlock(shard.mutex);
  auto& pages = shard.pages;
  auto it = pages.find(offset);
  if (it == pages.end()) return;
  if (!it->second.buffer)
    base::panic(fmt::format("cancel of page {} while it is handed out", offset));
  write_buffer_bytes_.fetch_sub(it->second.buffer->size());
  pages.erase(it);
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
