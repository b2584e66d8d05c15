// The page cache between the page manager and the storage backend. Page
// reads are served from 131 read-cache stripes (a reader-writer lock each);
// pages the write transaction changes wait in a write buffer until the
// commit writes them in file order. The write buffer may use the whole byte
// budget (clean pages of the read cache make room first); beyond it the
// coldest dirty pages go out early, a quarter of the buffer at a time, in
// runs of neighbouring pages, so a transaction larger than the cache costs
// few large writes rather than one scattered write per page. While one
// write-out runs, other threads go on over the budget, but only up to four
// times the budget: beyond that a thread waits for the running write-out and then
// writes out itself, so the buffer stays bounded however fast pages are
// changed and however slow the disk is. The first
// backend failure puts the cache into a sticky failed state: later calls that
// need the backend fail with PreviousIo (DatabaseClosed once closed) without
// touching the file, so a half-failed write can never be followed by a
// commit that pretends it succeeded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/page_store/backend.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/read_cache.h"

namespace zelk {

// Which buffers a page read may be answered from. Reads for a read
// transaction see committed pages only and skip the write buffer.
enum class CacheHint : uint8_t {
  CheckWriteBuffer = 0,
  CommittedOnly = 1,
};

// The write buffer: the pages the write transaction changed and has not
// written out yet, by file offset. A page handed out as a WritablePage has
// no buffer here until the handle gives it back. `last_use` orders pages for
// early write-out (coldest first). Nodes never move, so a handle keeps a
// pointer to its entry: entries are not removed while handed out.
struct DirtyPage {
  PageBuffer buffer;
  uint64_t last_use = 0;
};

// The pages are spread over shards by offset, each behind a lock of its
// own: merges into several trees, and into parts of one tree, run side by
// side and each takes, gives back and looks up pages one at a time. No
// thread holds two shard locks but the commit's flush, which takes them
// all in order. With 16 shards, the merges of an import batch still queued
// at their locks.
struct SharedWriteBuffer {
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<uint64_t, DirtyPage, FastHasherU64> pages;
  };
  std::array<Shard, kShards> shards;
  std::atomic<uint64_t> clock{0};
  // Held while an early write-out is under way (only one runs at a time).
  std::mutex writing_out;

  Shard& shard(uint64_t offset) { return shards[FastHasherU64{}(offset) % kShards]; }
};

// A page of the write buffer handed out for changing. Nobody else holds its
// buffer meanwhile; destroying the handle puts the buffer back.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<SharedWriteBuffer> owner, DirtyPage* entry, uint64_t offset,
               PageBuffer buffer)
      : owner_(std::move(owner)), entry_(entry), offset_(offset), buffer_(std::move(buffer)) {}
  WritablePage(WritablePage&&) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage();

  uint64_t offset() const { return offset_; }
  std::span<uint8_t> mem() { return {buffer_->data(), buffer_->size()}; }
  std::span<const uint8_t> mem() const { return {buffer_->data(), buffer_->size()}; }

 private:
  void give_back();
  std::shared_ptr<SharedWriteBuffer> owner_;
  DirtyPage* entry_ = nullptr;
  uint64_t offset_ = 0;
  PageBuffer buffer_;
};

class PagedCachedFile {
 public:
  static constexpr size_t kStripes = 131;

  PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                  uint64_t cache_budget);

  StorageResult<PageBuffer> read(uint64_t offset, size_t length, CacheHint hint);
  // read, with the note a reader left on the read cache's entry of this
  // buffer (0 when none). `cached` tells whether the buffer is the read
  // cache's (a page of the write buffer is not, and takes no notes).
  struct NotedBuffer {
    PageBuffer buffer;
    uint64_t note = 0;
    bool cached = false;
  };
  StorageResult<NotedBuffer> read_noted(uint64_t offset, size_t length, CacheHint hint);
  // Leaves a note on the read cache's entry of `offset` if it still holds
  // `buffer`; nothing happens otherwise (the page was evicted or replaced).
  void set_note(uint64_t offset, const PageBuffer& buffer, uint64_t note);
  // The write transaction's own copy of the page when the write buffer holds
  // it, else null. Such a page was built by this process and never came
  // from the file, so callers may skip the checks for damaged pages.
  PageBuffer read_dirty(uint64_t offset);
  StorageResult<std::vector<uint8_t>> read_direct(uint64_t offset, size_t length);
  StorageResult<PageBuffer> read_direct_into_arc(uint64_t offset, size_t length);
  // Reads bytes straight from the file for read-ahead, bypassing both
  // caches. A backend failure is returned but does not put the cache into
  // the failed state: the caller falls back to reading the pages the usual
  // way, which then meets (and reports) the failure itself.
  StorageResult<void> read_ahead(uint64_t offset, std::span<uint8_t> out);
  // The file's bytes of a committed page in place, when the backend has the
  // file mapped (see StorageBackend::view); none otherwise, or once the
  // cache has failed. Unchecked bytes straight from the file.
  std::optional<std::span<const uint8_t>> view(uint64_t offset, size_t length);
  // Pages taken in place from the mapping that passed their checks, so a
  // page read many times (a game table's leaves, at every explorer query)
  // is checked once while the store is open. Remembered by a fingerprint of
  // what was checked: the page's place, the checksum its parent records and
  // the tree's widths, so a page written anew (a different checksum) is
  // checked anew. A fixed table of 65,536 fingerprints in sets of eight (a
  // cache line each): a page whose place another took over is simply
  // checked again. Any thread may ask and note at once, without a lock.
  static uint64_t view_fingerprint(uint64_t offset, uint64_t page, Checksum expected,
                                   std::optional<size_t> key_width, std::optional<size_t> value_width);
  bool view_checked(uint64_t fingerprint) const;
  void note_view_checked(uint64_t fingerprint);
  // True when the read cache holds the page at `offset`; never reads the
  // file and changes nothing. (The answer may be stale by the time the
  // caller reads: a read then simply goes to the file.)
  bool in_read_cache(uint64_t offset);
  // Puts a copy of `bytes` (a committed page read from the file) into the
  // read cache when the budget has room for it without evicting anything
  // and the cache does not hold the page yet; true when it was put there.
  // Long scans fill an idle cache this way but never push hot pages out.
  bool offer_to_read_cache(uint64_t offset, std::span<const uint8_t> bytes);

  // The page's buffer for changing; with `overwrite`, a page that must be
  // fetched starts as zeros instead of being read.
  StorageResult<WritablePage> write(uint64_t offset, size_t length, bool overwrite);

  StorageResult<void> flush_write_buffer();
  // flush_write_buffer, then the backend's sync.
  StorageResult<void> flush();
  // The backend's sync alone; the write buffer stays as it is.
  StorageResult<void> sync_data();

  void invalidate_cache(uint64_t offset, size_t length);
  void invalidate_cache_all();
  void cancel_pending_write(uint64_t offset);

  // Empties the read cache and sets the file length.
  StorageResult<void> resize(uint64_t length);
  StorageResult<uint64_t> raw_file_len();

  // Closing: sets the closed and failed flags, then closes the backend.
  StorageResult<void> close();
  // Puts the cache into the failed state (the page manager does this when a
  // failure it meets makes further writes unsafe); `cause` is kept as the
  // failure unless an earlier one is.
  void set_failed(const StorageError& cause) {
    note_failure(cause);
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The failure that put the cache into the failed state (the first backend
  // failure, say a full disk), none while it is sound or when it was only
  // closed. Later calls fail with PreviousIo, which does not say why.
  std::optional<StorageError> first_failure() const {
    std::lock_guard lock(failure_mutex_);
    return first_failure_;
  }

  uint64_t page_size() const { return page_size_; }
  uint64_t cache_budget() const { return cache_budget_; }
  uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  // Threads waiting right now for another thread's early write-out.
  uint32_t writers_waiting() const { return writers_waiting_.load(); }
  std::string backend_debug_string() const { return backend_->debug_string(); }

 private:
  // One cache line apart, so readers of neighbouring stripes do not share one.
  struct alignas(64) Stripe {
    std::shared_mutex lock;
    ReadCache cache;
  };

  // The failure rule around every backend call.
  StorageResult<void> check_healthy() const;
  template <class T>
  StorageResult<T> guard(IoResult<T> r);

  Stripe& stripe(uint64_t offset) { return stripes_[offset % kStripes]; }
  static constexpr size_t kCheckedViewSetBits = 13;
  struct alignas(64) CheckedViewSet {
    std::array<std::atomic<uint64_t>, 8> fingerprints;  // 0: empty
  };
  CheckedViewSet& checked_view_set(uint64_t fingerprint) const {
    return checked_views_[fingerprint >> (64 - kCheckedViewSetBits)];
  }
  void evict_read_cache(uint64_t excess);
  // Writes out at least `needed` bytes of the coldest dirty pages that are
  // not handed out (a quarter of the buffer when that is more) and drops
  // them from the write buffer. When another write-out is running, returns
  // at once, unless `wait` is set: then it waits for that one to end and
  // writes out what is still over the budget with `incoming` more bytes.
  // The caller holds no shard lock.
  StorageResult<void> write_out_coldest(uint64_t needed, uint64_t incoming, bool wait);
  // Writes the pages (sorted by offset) in runs of neighbours.
  // With `start_writeback`, each run is also sent on to the device at once
  // (a transaction's early write-out); a commit's flush syncs right after.
  StorageResult<void> write_runs(std::span<const std::pair<uint64_t, const PageBuffer*>> pages,
                                 bool start_writeback);

  std::unique_ptr<StorageBackend> backend_;
  uint64_t page_size_;
  uint64_t cache_budget_;
  std::atomic<uint64_t> read_cache_bytes_{0};
  std::atomic<uint64_t> write_buffer_bytes_{0};
  std::atomic<uint64_t> eviction_cursor_{0};
  std::atomic<uint32_t> writers_waiting_{0};
  void note_failure(const StorageError& cause) {
    std::lock_guard lock(failure_mutex_);
    if (!first_failure_) first_failure_ = cause;
  }

  std::atomic<bool> failed_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex failure_mutex_;  // a leaf lock
  std::optional<StorageError> first_failure_;
  std::array<Stripe, kStripes> stripes_;
  std::shared_ptr<SharedWriteBuffer> write_buffer_;
  std::unique_ptr<CheckedViewSet[]> checked_views_;
};

}  // namespace zelk
