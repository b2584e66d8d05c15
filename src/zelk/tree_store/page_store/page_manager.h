// The page manager: one per open store file. It owns the page cache over the
// file, the in-memory header and the allocators of all regions, and knows
// which pages the running write transaction created. Opening, allocation and
// freeing, commit through the two commit slots, rollback and close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/result.h"
#include "zelk/error.h"
#include "zelk/tree_store/page_store/backend.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/cached_file.h"
#include "zelk/tree_store/page_store/header.h"
#include "zelk/tree_store/page_store/page_allocator.h"
#include "zelk/tree_store/page_store/page_set.h"
#include "zelk/tree_store/page_store/region.h"

namespace zelk {

// How much free space at the end of the file a commit gives back.
enum class TrimPolicy : uint8_t {
  Halving = 0,  // half of the free tail, when it is at least half the last region
  Full = 1,     // all of the free tail but one page
  Off = 2,      // never shrink
};

// Whether an open may change the file. A read-only page manager never writes:
// not at open (an unclean file's slot choice stays in memory), not at close,
// and it refuses to allocate.
enum class FileAccess : uint8_t { ReadWrite, ReadOnly };

// The header and the allocators, guarded together by the state lock.
struct InMemoryState {
  DatabaseHeader header;
  Allocators allocators;

  explicit InMemoryState(DatabaseHeader h) : header(h), allocators(h.layout()) {}
};

class TransactionalMemory final : public PageAllocator {
 public:
  // Opens the store on `backend`, creating it when the file is empty and
  // `allow_initialize` is set. `region_size` (bytes) defaults to 4 GiB and
  // is capped at 2^20 pages. A file that was not closed cleanly (or is
  // longer than its layout, or whose primary slot fails its checksum) gets
  // the slot to trust chosen and needs_recovery set; with read-write access
  // the header is written at once, with read-only access the choice stays
  // in memory and the file is never written (`allow_initialize` must then
  // be false).
  static base::Result<std::shared_ptr<TransactionalMemory>, DatabaseError> create(
      std::unique_ptr<StorageBackend> backend, bool allow_initialize, uint32_t page_size,
      std::optional<uint64_t> region_size, uint64_t cache_budget,
      FileAccess access = FileAccess::ReadWrite);

  ~TransactionalMemory() override;

  uint64_t get_page_size() const override { return page_size_; }

  // A committed or uncommitted page. Page numbers come from the file, so one
  // that lies outside the file's layout gives Corrupted.
  StorageResult<PageImpl> get_page(PageNumber page, CacheHint hint = CacheHint::CheckWriteBuffer);
  // A page read for a single use: a bulk merge reads each stored page it
  // rewrites once and then frees it, so a committed page comes straight
  // from the file and leaves the read cache as it is (caching it would only
  // push out pages that are read again). A page of the write buffer comes
  // from there, as get_page gives it.
  StorageResult<PageImpl> get_page_once(PageNumber page);
  // get_page with the note left on the cached buffer (see PagedCachedFile):
  // 0 when there is none; `cached` is false for a page of the write buffer.
  struct NotedPage {
    PageImpl page;
    uint64_t note;
    bool cached;
  };
  StorageResult<NotedPage> get_page_noted(PageNumber page, CacheHint hint);
  // Leaves a note on the read cache's entry of the page when it still holds
  // the page's buffer.
  void note_page(const PageImpl& page, uint64_t note);
  // True when the read cache holds the committed page (see
  // PagedCachedFile::in_read_cache); false for a page outside the layout.
  bool committed_page_cached(PageNumber page);
  // Where the page lies in the file: (offset, length). Corrupted for a page
  // outside the layout, as get_page.
  StorageResult<std::pair<uint64_t, uint64_t>> page_extent(PageNumber page) const;
  // A page the running write transaction allocated, for changing in place.
  // Drops the page's final checksum note, since the caller may change it.
  StorageResult<PageMut> get_page_mut(PageNumber page);

  // Notes the checksum of a page the running transaction has just built in
  // full. The note lasts until the page is taken for changing, freed, or
  // the transaction ends, so the commit can take the checksum from here
  // instead of reading back a page the write buffer already wrote out
  // (which then had to be written a second time).
  void note_final_checksum(PageNumber page, Checksum checksum);
  std::optional<Checksum> final_checksum(PageNumber page) const;

  // Reserves up to 2^order neighbouring single pages for the running
  // transaction and appends them to `out`, highest first (so that taking
  // from the back hands them out in file order). When no free block of
  // that order is left, one page is reserved as allocate would place it.
  // Each page counts as allocated by this transaction from here on (a
  // rollback gives it back); open_reserved sets up its buffer, and one not
  // used is given back with free_if_uncommitted. Merges into several
  // tables at once take their pages in such runs, so that each table's
  // pages stay together in the file instead of alternating page by page.
  StorageResult<void> reserve_pages(uint8_t order, std::vector<PageNumber>& out);
  // The buffer of a page this transaction allocated or reserved, to be
  // written in full.
  StorageResult<PageMut> open_reserved(PageNumber page);

  // A new page of at least `bytes` bytes, recorded in the tracker.
  StorageResult<PageMut> allocate(size_t bytes, PageTrackerPolicy& tracker);
  // The same without the tracker step (the page builders record it).
  StorageResult<PageMut> allocate_untracked(size_t bytes) override;

  void free(PageNumber page, PageTrackerPolicy& tracker);
  // Frees a page that no snapshot a reader or a recovery may use reaches,
  // while the record listing it is only being taken out by the running
  // transaction: a rollback puts the page back into use.
  void free_before_commit(PageNumber page);
  bool free_if_uncommitted(PageNumber page, PageTrackerPolicy& tracker);
  bool free_if_unpersisted(PageNumber page, PageTrackerPolicy& tracker);
  bool uncommitted(PageNumber page) const;
  bool unpersisted(PageNumber page) const;
  // Records a page reachable from the trees as used (full repair). False,
  // and nothing changed, when the page lies outside the layout or is already
  // in use: two trees claim it, so the file is damaged.
  bool mark_page_allocated(PageNumber page);

  // Durable commit through the secondary slot.
  StorageResult<void> commit(std::optional<BtreeHeader> data_root,
                             std::optional<BtreeHeader> system_root, uint64_t transaction_id,
                             bool two_phase, TrimPolicy trim);
  StorageResult<void> non_durable_commit(std::optional<BtreeHeader> data_root,
                                         std::optional<BtreeHeader> system_root,
                                         uint64_t transaction_id);
  // Gives every page of the aborted transaction back.
  StorageResult<void> rollback_uncommitted_writes();

  std::optional<BtreeHeader> get_data_root() const;
  std::optional<BtreeHeader> get_system_root() const;
  StorageResult<uint64_t> get_last_committed_transaction_id() const;
  StorageResult<uint64_t> get_last_durable_transaction_id() const;

  // Writes the clean-close mark and releases the file; a read-only page
  // manager only releases it.
  StorageResult<void> close();

  bool read_only() const { return read_only_; }
  bool needs_recovery() const { return needs_recovery_.load(); }
  void clear_needs_recovery() { needs_recovery_.store(false); }
  bool used_two_phase_commit() const;
  // Marks the file as open for writing on disk, so an unclean stop is noticed.
  StorageResult<void> begin_writable();
  // Full repair: fresh allocators with every page free, then
  // mark_page_allocated for each page the trees reach, then end_repair.
  void begin_repair();
  StorageResult<void> end_repair();
  void repair_primary_corrupted();

  // Quick restore of the allocators from the records the last commit saved
  // (one buddy allocator per region in region order, and the region
  // tracker). The records come from the file, so each is decoded with its
  // checks and the set must fit the header's layout; false, with nothing
  // changed, means the saved state is not valid and a full repair must run.
  // On success the allocators follow the layout, the in-memory header's
  // recovery_required is cleared and needs_recovery is cleared.
  bool load_allocator_records(const std::vector<std::span<const uint8_t>>& regions,
                              std::span<const uint8_t> tracker);
  // Byte lengths of the records a save would write: (region count, length
  // of each region's record, length of the tracker record).
  struct AllocatorStateLengths {
    uint32_t region_count;
    std::vector<size_t> region_lengths;
    size_t tracker_length;
  };
  AllocatorStateLengths allocator_state_lengths() const;
  // Under the state lock for its whole run: false when the region count is
  // no longer `region_count`; otherwise hands every region's record (region
  // number) and then the tracker's (no number) to `store`, which writes it in
  // place and answers false when the reserved room is too small.
  using StoreRecord =
      std::function<StorageResult<bool>(std::optional<uint32_t> region, std::span<const uint8_t> bytes)>;
  StorageResult<bool> try_save_allocator_state(uint32_t region_count, const StoreRecord& store);

  // Copies of the in-memory header and layout (tests and tools).
  DatabaseHeader header_copy() const;
  DatabaseLayout layout() const;
  uint32_t free_pages_of_region(uint32_t region) const;
  PagedCachedFile& storage() { return *storage_; }

  TransactionalMemory(std::unique_ptr<PagedCachedFile> storage, const DatabaseHeader& header,
                      bool needs_recovery, FileAccess access = FileAccess::ReadWrite);

 private:
  class StateGuard;

  StorageResult<void> check_page(PageNumber page) const;
  uint64_t offset_of(PageNumber page) const;
  uint64_t length_of(PageNumber page) const { return uint64_t(page_size_) << page.page_order(); }
  StorageResult<PageMut> allocate_helper(size_t bytes);
  // A block of the order, growing the file when no region has one. The
  // caller holds the state lock.
  StorageResult<PageNumber> allocate_block(uint8_t order);
  StorageResult<void> grow(InMemoryState& state, uint8_t order);
  void free_helper(PageNumber page, PageTrackerPolicy& tracker);
  StorageResult<void> write_header(const DatabaseHeader& header);
  const TransactionHeader& current_slot(const InMemoryState& state) const;

  std::unique_ptr<PagedCachedFile> storage_;
  mutable std::mutex state_mutex_;
  mutable std::atomic<bool> state_poisoned_{false};
  InMemoryState state_;
  // Guards freed_before_commit_, and is held while the allocated set is
  // emptied as a whole; single pages go in and out under their shard's
  // lock alone.
  mutable std::mutex allocated_mutex_;
  ShardedPageSet allocated_since_commit_;
  std::vector<PageNumber> freed_before_commit_;  // guarded by allocated_mutex_
  mutable std::mutex unpersisted_mutex_;
  PageNumberSet unpersisted_;
  void drop_final_checksum(PageNumber page);
  void clear_final_checksums();
  ShardedPageMap<Checksum> final_checksums_;
  uint64_t region_size_;
  uint64_t region_header_size_;
  uint32_t page_size_;
  uint32_t region_capacity_;
  bool read_only_;
  std::atomic<bool> needs_recovery_{false};
  std::atomic<bool> read_from_secondary_{false};
  // The file length the layout describes; page reads beyond it are refused.
  std::atomic<uint64_t> layout_len_{0};
};

}  // namespace zelk
