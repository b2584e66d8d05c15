/*
 * Opens a store file and manages its page space: pages are allocated, read, freed and committed
 * here through a PagedCachedFile. The mutex-guarded state holds the header and the region
 * allocators, which must describe the same layout, while separate sets remember pages allocated,
 * freed early or not yet persisted. Allocation asks the allocators and grows the file if they have
 * no room; commit publishes new roots by filling the spare header slot and then flipping the
 * primary. A failed growth or durable commit sets needs_recovery_, after which commits and
 * rollbacks panic until it is cleared.
 */
#include "zelk/tree_store/page_store/page_manager.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/panic.h"

namespace zelk {

namespace {

// A file that does not begin with the store's signature: never read as a
// store, and never turned into one unless the open was allowed to create it.
StorageError invalid_data() { return StorageError::io(EINVAL, "not a store file"); }

// Gives the smallest order whose block holds that many pages: 5 pages need order 3, a block of 8.
// Both 0 and 1 give order 0.
uint8_t order_for_pages(uint64_t pages) {
  uint8_t order = 0;
  while ((uint64_t(1) << order) < pages) ++order;
  return order;
}

}  // namespace

// Holds the state lock. A panic that leaves while the lock is held poisons
// it: the state may be half changed, so later users must not trust it.
class TransactionalMemory::StateGuard {
 public:
  explicit StateGuard(const TransactionalMemory& tm)
      : tm_(tm), lock_(tm.state_mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~StateGuard() {
    // Comparing with the count at entry lets a guard taken during another exception's unwinding
    // exit normally without poisoning. This body runs before lock_ is destroyed, so the mark is
    // set while the mutex is still held.
    if (std::uncaught_exceptions() > exceptions_) tm_.state_poisoned_.store(true);
  }

 private:
  const TransactionalMemory& tm_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

#define STATE_LOCK(name)                                                           \
  if (state_poisoned_.load()) base::panic("Poisoned internal lock: page manager state"); \
  StateGuard name(*this)

// The sizes copied here stay fixed while the file is open, so address arithmetic needs no state
// lock. layout_len_ does change, and is atomic for that reason.
TransactionalMemory::TransactionalMemory(std::unique_ptr<PagedCachedFile> storage,
                                         const DatabaseHeader& header, bool needs_recovery,
                                         FileAccess access)
    : storage_(std::move(storage)),
      state_(header),
      region_size_((uint64_t(header.region_header_pages) + header.region_max_data_pages) * header.page_size),
      region_header_size_(uint64_t(header.region_header_pages) * header.page_size),
      page_size_(header.page_size),
      region_capacity_(header.region_max_data_pages),
      read_only_(access == FileAccess::ReadOnly),
      needs_recovery_(needs_recovery),
      layout_len_(header.layout().len()) {}

TransactionalMemory::~TransactionalMemory() = default;

base::Result<std::shared_ptr<TransactionalMemory>, DatabaseError> TransactionalMemory::create(
    std::unique_ptr<StorageBackend> backend, bool allow_initialize, uint32_t page_size,
    std::optional<uint64_t> requested_region_size, uint64_t cache_budget, FileAccess access) {
  MAROLIN_ASSERT((page_size & (page_size - 1)) == 0 && page_size >= DB_HEADER_SIZE);
  const bool read_only = access == FileAccess::ReadOnly;
  MAROLIN_ASSERT(!(read_only && allow_initialize));
  uint64_t region_size = requested_region_size.value_or(uint64_t(1) << 32);
  // Caps the region at 2^MAX_MAX_PAGE_ORDER pages. With order 20 and 512-byte pages the 4 GiB
  // default drops to 512 MiB.
  region_size = std::min<uint64_t>(region_size, uint64_t(page_size) << MAX_MAX_PAGE_ORDER);
  MAROLIN_ASSERT((region_size & (region_size - 1)) == 0);

  auto storage = std::make_unique<PagedCachedFile>(std::move(backend), page_size, cache_budget);
  uint64_t len = TRY(storage->raw_file_len());

  auto write_fresh_header = [&](const DatabaseHeader& h, bool magic) -> StorageResult<void> {
    auto page = TRY(storage->write(0, DB_HEADER_SIZE, true));
    auto bytes = h.to_bytes(magic);
    std::copy(bytes.begin(), bytes.end(), page.mem().begin());
    return {};
  };

  uint64_t tracker_len = RegionTracker(RegionTracker::MIN_CAPACITY, RegionTracker::NUM_ORDERS).serialized_len();
  tracker_len = (tracker_len + page_size - 1) / page_size * page_size;
  uint64_t wanted = std::max<uint64_t>(1 << 20, uint64_t(page_size) * 10) + tracker_len;
  auto layout = DatabaseLayout::calculate(wanted, uint32_t(region_size / page_size), 0, page_size);

  // Only an empty file is made into a store, and only by an open allowed to
  // create it: a file of the right length full of zeros is someone else's
  // file, not a store whose creation stopped.
  if (len == 0 && allow_initialize) {
    TRY_VOID(storage->resize(layout.len()));
    auto header = DatabaseHeader::fresh(layout);
    // Without the signature first: a file whose creation stops before the
    // second write never passes for a store, and every later open refuses
    // it as not a store file.
    TRY_VOID(write_fresh_header(header, false));
    TRY_VOID(storage->flush());
    TRY_VOID(write_fresh_header(header, true));
    TRY_VOID(storage->flush());
    len = TRY(storage->raw_file_len());
  }

  // An empty file that may not be initialised ends here as well.
  if (len < MAGICNUMBER.size()) return base::fail(DatabaseError(invalid_data()));
  auto magic = TRY(storage->read_direct(0, MAGICNUMBER.size()));
  if (!std::equal(magic.begin(), magic.end(), MAGICNUMBER.begin()))
    return base::fail(DatabaseError(invalid_data()));
  if (len < DB_HEADER_SIZE)
    return base::fail(DatabaseError(StorageError::corrupted("file shorter than its header")));

  auto raw = TRY(storage->read_direct(0, DB_HEADER_SIZE));
  auto [header, repair_info] =
      TRY(DatabaseHeader::from_bytes(std::span<const uint8_t, DB_HEADER_SIZE>(raw.data(), DB_HEADER_SIZE)));

  if (header.page_size != page_size)
    return base::fail(DatabaseError(StorageError::corrupted(
        "page size " + std::to_string(header.page_size) + " differs from the expected " +
        std::to_string(page_size))));
  // Has to come before header.layout(), which panics on a region capacity of zero.
  TRY_VOID(header.validate_layout());
  // A file shorter than its layout has lost pages and is refused. A longer one can be taken
  // further, because grow lengthens the file before a header names the new size, and commit trims
  // it afterwards.
  if (len < header.layout().len())
    return base::fail(DatabaseError(StorageError::corrupted(
        "file of " + std::to_string(len) + " bytes is shorter than its layout (" +
        std::to_string(header.layout().len()) + " bytes)")));

  bool needs_recovery = false;
  // A primary slot that fails its check is never trusted, even when the
  // flags say the file was closed cleanly: the slot choice decides.
  if (header.recovery_required || len != header.layout().len() || repair_info.primary_corrupted) {
    uint64_t region_bytes =
        (uint64_t(header.region_header_pages) + header.region_max_data_pages) * page_size;
    // Counted in 64 bits ahead of recalculate, whose narrowing would panic on a far too long file.
    // The layout's length includes the leading page and len is no smaller, so the subtraction
    // cannot wrap.
    uint64_t regions = (len - page_size) / region_bytes + 1;
    if (regions > MAX_REGIONS)
      return base::fail(DatabaseError(StorageError::corrupted("file too long for its region size")));
    auto layout = DatabaseLayout::recalculate(len, header.region_header_pages,
                                              header.region_max_data_pages, page_size);
    if (layout.num_regions() == 0)
      return base::fail(DatabaseError(StorageError::corrupted("file holds no region")));
    header.set_layout(layout);
    TRY_VOID(header.pick_primary_for_repair(repair_info));
    if (!read_only) {
      TRY_VOID(write_fresh_header(header, true));
      TRY_VOID(storage->flush());
    }
    needs_recovery = true;
  }
  // Catches bytes that recalculate leaves out, such as a partial last page, which make its layout
  // shorter than the file.
  if (len != header.layout().len())
    return base::fail(DatabaseError(StorageError::corrupted(
        "file length " + std::to_string(len) + " does not match its layout")));

  return std::make_shared<TransactionalMemory>(std::move(storage), header, needs_recovery, access);
}

// Index 3 of order 2 ends at page 16, which must not exceed the region capacity; the length test
// then rejects blocks beyond a short trailing region. It uses fixed sizes and one atomic, so
// callers need not hold the state lock.
StorageResult<void> TransactionalMemory::check_page(PageNumber page) const {
  uint64_t end = (uint64_t(page.page_index()) + 1) << page.page_order();
  if (page.page_order() > MAX_MAX_PAGE_ORDER || end > region_capacity_ ||
      offset_of(page) + length_of(page) > layout_len_.load())
    return base::fail(StorageError::corrupted("page " + page.debug_string() + " lies outside the file"));
  return {};
}

uint64_t TransactionalMemory::offset_of(PageNumber page) const {
  return page.address_range_start(page_size_, region_size_, region_header_size_);
}

StorageResult<PageImpl> TransactionalMemory::get_page(PageNumber page, CacheHint hint) {
  NotedPage read = TRY(get_page_noted(page, hint));
  return std::move(read.page);
}

// A page found in the write buffer comes back with note 0 and not marked as cached. After that the
// read asks for CommittedOnly, since the write buffer was either searched here or ruled out by the
// hint.
StorageResult<TransactionalMemory::NotedPage> TransactionalMemory::get_page_noted(PageNumber page,
                                                                                 CacheHint hint) {
  TRY_VOID(check_page(page));
  if (hint == CacheHint::CheckWriteBuffer) {
    if (PageBuffer dirty = storage_->read_dirty(offset_of(page)))
      return NotedPage{PageImpl(page, std::move(dirty), true), 0, false};
  }
  auto read = TRY(storage_->read_noted(offset_of(page), length_of(page), CacheHint::CommittedOnly));
  return NotedPage{PageImpl(page, std::move(read.buffer)), read.note, read.cached};
}

StorageResult<PageImpl> TransactionalMemory::get_page_once(PageNumber page) {
  TRY_VOID(check_page(page));
  if (PageBuffer dirty = storage_->read_dirty(offset_of(page))) return PageImpl(page, std::move(dirty), true);
  return PageImpl(page, TRY(storage_->read_direct_into_arc(offset_of(page), length_of(page))));
}

void TransactionalMemory::note_page(const PageImpl& page, uint64_t note) {
  storage_->set_note(offset_of(page.get_page_number()), page.buffer(), note);
}

bool TransactionalMemory::committed_page_cached(PageNumber page) {
  if (!check_page(page)) return false;
  return storage_->in_read_cache(offset_of(page));
}

StorageResult<std::pair<uint64_t, uint64_t>> TransactionalMemory::page_extent(PageNumber page) const {
  TRY_VOID(check_page(page));
  return std::pair(offset_of(page), length_of(page));
}

StorageResult<PageMut> TransactionalMemory::get_page_mut(PageNumber page) {
  TRY_VOID(check_page(page));
  // The caller may change the page through the returned buffer, which would make a noted checksum
  // stale.
  drop_final_checksum(page);
  auto writable = TRY(storage_->write(offset_of(page), length_of(page), false));
  // Taken ahead of the call below because argument evaluation order is unspecified: mem() could
  // otherwise run after writable was moved from.
  auto bytes = writable.mem();
  return PageMut::wrap(page, bytes, std::move(writable));
}

// The entry holds until the page is opened for writing or freed, or until a commit or rollback
// clears them all.
void TransactionalMemory::note_final_checksum(PageNumber page, Checksum checksum) {
  final_checksums_.set(page, checksum);
}

std::optional<Checksum> TransactionalMemory::final_checksum(PageNumber page) const {
  return final_checksums_.find(page);
}

void TransactionalMemory::drop_final_checksum(PageNumber page) { final_checksums_.erase(page); }

void TransactionalMemory::clear_final_checksums() { final_checksums_.clear(); }

StorageResult<PageMut> TransactionalMemory::allocate(size_t bytes, PageTrackerPolicy& tracker) {
  auto page = TRY(allocate_helper(bytes));
  tracker.insert(page.get_page_number());
  return page;
}

StorageResult<PageMut> TransactionalMemory::allocate_untracked(size_t bytes) {
  return allocate_helper(bytes);
}

// Tries for one block of the given order without growing the file for it. If none is free, a
// single page is reserved instead, and that may grow the file, so the caller must look at how many
// entries were added. On an error `out` is unchanged.
StorageResult<void> TransactionalMemory::reserve_pages(uint8_t order, std::vector<PageNumber>& out) {
  MAROLIN_ASSERT((uint64_t(1) << order) <= region_capacity_ && order <= MAX_MAX_PAGE_ORDER);
  const size_t before = out.size();
  {
    STATE_LOCK(guard);
    if (auto block = state_.allocators.allocate(order)) {
      // A block handed out whole reads, page by page, as single pages
      // allocated one by one: each may later be freed on its own.
      const uint32_t first = block->page_index() << order;
      // Pushed from the highest page down, so taking from the back gives ascending pages. Block 3
      // of order 2 adds 15, 14, 13, 12.
      for (uint32_t i = uint32_t(1) << order; i-- > 0;) out.emplace_back(block->region(), first + i, 0);
    } else {
      out.push_back(TRY(allocate_block(0)));
    }
  }
  allocated_since_commit_.insert_all(std::span(out).subspan(before));
  return {};
}

StorageResult<PageMut> TransactionalMemory::open_reserved(PageNumber page) {
  auto writable = TRY(storage_->write(offset_of(page), length_of(page), true));
  auto mem = writable.mem();
  return PageMut::wrap(page, mem, std::move(writable));
}

// Enlarges the file enough for a block of this order, with the state lock held by the caller. The
// file changes first, then the allocators, the header and layout_len_, so memory does not describe
// space the file lacks.
StorageResult<void> TransactionalMemory::grow(InMemoryState& state, uint8_t order) {
  auto& header = state.header;
  uint64_t block = uint64_t(page_size_) << order;
  uint64_t trailing = uint64_t(header.trailing_partial_region_pages) * page_size_;
  uint64_t capacity = header.region_max_data_pages;
  uint64_t wanted;
  if (header.num_full_regions == 0) {
    // Twice the block size leaves room for an aligned block. With 100 pages in a larger region and
    // an order-6 block of 64, the result is max(200, 228) = 228 pages, where 128 to 191 are new
    // and aligned. For small blocks the doubling wins.
    wanted = std::max(2 * trailing, trailing + 2 * block);
  } else {
    wanted = (uint64_t(header.num_full_regions) + 1) * capacity * page_size_;
    // Filling up the trailing region may give no aligned block if it gains too little. With a
    // capacity of 1024 and 900 pages present it gains 124, so an order-6 block, asking for 128,
    // adds one more full region.
    if (header.trailing_partial_region_pages != 0 &&
        2 * block >= (capacity - header.trailing_partial_region_pages) * page_size_)
      wanted += capacity * page_size_;
  }
  auto current = header.layout();
  auto layout = DatabaseLayout::calculate(wanted, header.region_max_data_pages,
                                          header.region_header_pages, page_size_);
  MAROLIN_ASSERT(layout.len() >= current.len());
  if (layout.num_regions() > MAX_REGIONS)
    return base::fail(StorageError::io(EFBIG, "store file cannot grow further"));
  auto resized = storage_->resize(layout.len());
  // The new length is made durable before any header naming the larger
  // layout can be written: a power loss keeping that header but not the
  // growth would leave a file shorter than its layout, which no open takes.
  if (resized) resized = storage_->sync_data();
  if (!resized) {
    // The file's length is uncertain now while the header in memory is unchanged. The flag makes
    // later commits panic and makes close leave the header on disk alone.
    needs_recovery_.store(true);
    return base::fail(resized.error());
  }
  // The larger layout reaches the disk with the next header write. A crash before that leaves a
  // file longer than its header says, which create resolves by recalculating.
  state.allocators.resize_to(layout);
  header.set_layout(layout);
  layout_len_.store(layout.len());
  return {};
}

StorageResult<PageMut> TransactionalMemory::allocate_helper(size_t bytes) {
  // With 4096-byte pages, 9000 bytes take 3 pages and so an order-2 block of 4. Zero bytes still
  // get one page.
  uint64_t pages = (uint64_t(bytes) + page_size_ - 1) / page_size_;
  uint8_t order = order_for_pages(pages);
  // A block larger than a region can never be placed.
  if ((uint64_t(1) << order) > region_capacity_ || order > MAX_MAX_PAGE_ORDER)
    return base::fail(StorageError::value_too_large(bytes));

  PageNumber page;
  {
    STATE_LOCK(guard);
    page = TRY(allocate_block(order));
    // Recorded before the lock is released: rollback takes the same lock, so it cannot run between
    // the allocation and this record.
    allocated_since_commit_.insert(page);
  }
  // The page is this transaction's now: its buffer is set up outside the
  // state lock, so that merges into other tables can allocate meanwhile.
  return open_reserved(page);
}

// The caller must hold the state lock, since grow may replace the layout as well. grow picks its
// size so that the second attempt succeeds, and a miss there panics.
StorageResult<PageNumber> TransactionalMemory::allocate_block(uint8_t order) {
  // Nothing is ever allocated in a file opened for reading: the database
  // refuses write transactions there.
  MAROLIN_ASSERT(!read_only_);
  auto page = state_.allocators.allocate(order);
  if (!page) {
    TRY_VOID(grow(state_, order));
    page = state_.allocators.allocate(order);
    MAROLIN_ASSERT(page.has_value());
  }
  return *page;
}

// The shared end of the free paths. Callers settle the allocated and unpersisted sets beforehand
// and must not hold the state lock, which is taken here.
void TransactionalMemory::free_helper(PageNumber page, PageTrackerPolicy& tracker) {
  tracker.remove(page);
  drop_final_checksum(page);
  STATE_LOCK(guard);
  auto& allocators = state_.allocators;
  // A page number taken from a damaged page may name a block that is not
  // in use; returning it would let two owners share pages later.
  if (page.region() >= allocators.region_allocators.size()) return;
  if (!allocators.region_allocators[page.region()].is_allocated_block(page.page_index(),
                                                                      page.page_order()))
    return;
  // The page's buffers go before the page itself: once it is free, a
  // merge into another table may allocate it and be writing it.
  storage_->invalidate_cache(offset_of(page), length_of(page));
  storage_->cancel_pending_write(offset_of(page));
  allocators.free(page);
}

void TransactionalMemory::free(PageNumber page, PageTrackerPolicy& tracker) {
  allocated_since_commit_.erase(page);
  free_helper(page, tracker);
}

// Listing the page lets a rollback mark it as in use again; a commit of either kind empties the
// list.
void TransactionalMemory::free_before_commit(PageNumber page) {
  PageTrackerPolicy untracked = PageTrackerPolicy::ignore();
  free(page, untracked);
  std::lock_guard lock(allocated_mutex_);
  freed_before_commit_.push_back(page);
}

// A page allocated since the last commit is in no committed tree, so it can be reused at once. On
// false nothing has changed and the page is still the caller's to deal with.
bool TransactionalMemory::free_if_uncommitted(PageNumber page, PageTrackerPolicy& tracker) {
  const bool was = allocated_since_commit_.erase(page);
  if (was) free_helper(page, tracker);
  return was;
}

bool TransactionalMemory::free_if_unpersisted(PageNumber page, PageTrackerPolicy& tracker) {
  bool was;
  {
    // This mutex comes after the state lock in the lock order, so it is released before
    // free_helper takes the state lock.
    std::lock_guard lock(unpersisted_mutex_);
    was = unpersisted_.erase(page) == 1;
  }
  if (was) free_helper(page, tracker);
  return was;
}

bool TransactionalMemory::uncommitted(PageNumber page) const {
  return allocated_since_commit_.contains(page);
}

bool TransactionalMemory::unpersisted(PageNumber page) const {
  std::lock_guard lock(unpersisted_mutex_);
  return unpersisted_.contains(page);
}

// Records a block as in use, for instance after begin_repair has replaced the allocators. False
// means that it lies outside its region or is already in use, so a page named twice shows up here.
bool TransactionalMemory::mark_page_allocated(PageNumber page) {
  STATE_LOCK(guard);
  auto& allocators = state_.allocators;
  if (page.region() >= allocators.region_allocators.size()) return false;
  auto& region = allocators.region_allocators[page.region()];
  if (page.page_order() > region.max_order() ||
      ((uint64_t(page.page_index()) + 1) << page.page_order()) > region.len() ||
      region.is_allocated(page.page_index(), page.page_order()))
    return false;
  region.record_alloc_inner(page.page_index(), page.page_order());
  return true;
}

// Hands the header to the storage's write path; callers that need it on disk must flush
// afterwards.
StorageResult<void> TransactionalMemory::write_header(const DatabaseHeader& header) {
  MAROLIN_ASSERT(!read_only_);
  auto page = TRY(storage_->write(0, DB_HEADER_SIZE, true));
  auto bytes = header.to_bytes(true);
  std::copy(bytes.begin(), bytes.end(), page.mem().begin());
  return {};
}

// Works on a copy of the header, filling its secondary slot and then swapping the roles. The copy
// replaces state_.header after the disk work has succeeded, so readers of the roots see the
// previous commit until then.
StorageResult<void> TransactionalMemory::commit(std::optional<BtreeHeader> data_root,
                                                std::optional<BtreeHeader> system_root,
                                                uint64_t transaction_id, bool two_phase,
                                                TrimPolicy trim) {
  MAROLIN_ASSERT(!needs_recovery_.load());
  DatabaseHeader header;
  std::optional<uint64_t> shrink_to;
  {
    STATE_LOCK(guard);
    if (trim != TrimPolicy::Off) {
      auto layout = state_.header.layout();
      uint32_t last = layout.num_regions() - 1;
      const auto& allocator = state_.allocators.region_allocators[last];
      uint32_t free_tail = allocator.trailing_free_pages();
      uint32_t length = allocator.len();
      uint32_t give_back = 0;
      // A wholly free last region is dropped unless it is the only one. Otherwise, of 100 pages
      // with 60 free at the end, Halving returns 30 and the remaining policy 60; with 40 free,
      // Halving returns none. At least one page stays, because a region cannot be empty.
      if (free_tail == 0) {
        give_back = 0;
      } else if (free_tail == length && layout.num_regions() >= 2) {
        give_back = free_tail;
      } else if (trim == TrimPolicy::Halving) {
        give_back = free_tail >= length / 2 ? free_tail / 2 : 0;
      } else {
        give_back = std::min(free_tail, length - 1);
      }
      if (give_back > 0) {
        auto smaller = layout;
        smaller.reduce_last_region(give_back);
        MAROLIN_ASSERT(smaller.len() <= layout.len());
        // Memory shrinks first, so no page can be allocated in the part to be cut while the header
        // is being written.
        state_.allocators.resize_to(smaller);
        state_.header.set_layout(smaller);
        shrink_to = smaller.len();
      }
    }
    header = state_.header;
  }

  uint64_t previous_secondary_id = header.secondary().transaction_id;
  auto& slot = header.secondary();
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;

  auto durable = [&]() -> StorageResult<void> {
    TRY_VOID(write_header(header));
    // Makes the new slot durable before the flip can be. Without this flush both writes may reach
    // the disk in either order, and pick_primary_for_repair has to compare checksums and ids.
    if (two_phase) TRY_VOID(storage_->flush());
    header.swap_primary_slot();
    header.two_phase_commit = two_phase;
    TRY_VOID(write_header(header));
    TRY_VOID(storage_->flush());
    if (shrink_to) {
      // Cutting the file before the header is durable could leave it shorter than the layout on
      // disk, which create refuses.
      TRY_VOID(storage_->resize(*shrink_to));
      layout_len_.store(*shrink_to);
    }
    return {};
  }();
  if (!durable) {
    // How much reached the disk is unknown, and the allocators may have been trimmed already, so
    // this state must not be committed again.
    needs_recovery_.store(true);
    return durable;
  }

  // One lock order everywhere (state, then the allocated set, then the
  // unpersisted set), so no two paths can ever wait on each other.
  STATE_LOCK(guard);
  std::lock_guard allocated(allocated_mutex_);
  std::lock_guard unpersisted(unpersisted_mutex_);
  // The durable primary now covers these pages, including those of earlier non-durable commits, so
  // they may no longer be freed as uncommitted or unpersisted.
  allocated_since_commit_.clear();
  freed_before_commit_.clear();
  unpersisted_ = PageNumberSet();
  clear_final_checksums();
  MAROLIN_ASSERT(state_.header.secondary().transaction_id == previous_secondary_id);
  state_.header = header;
  read_from_secondary_.store(false);
  return {};
}

// Publishes new roots without writing the header. They go into the secondary slot in memory and
// read_from_secondary_ sends readers there, while the primary still names the last durable commit,
// the one a crash falls back to.
StorageResult<void> TransactionalMemory::non_durable_commit(std::optional<BtreeHeader> data_root,
                                                            std::optional<BtreeHeader> system_root,
                                                            uint64_t transaction_id) {
  MAROLIN_ASSERT(!needs_recovery_.load());
  {
    std::lock_guard allocated(allocated_mutex_);
    std::lock_guard unpersisted(unpersisted_mutex_);
    // The pages belong to a commit now, but the durable state does not refer to them, which is
    // what free_if_unpersisted relies on.
    PageNumberSet pages = allocated_since_commit_.take();
    unpersisted_.insert(pages.begin(), pages.end());
    freed_before_commit_.clear();
  }
  clear_final_checksums();
  // Comes before the roots are published, so a failure here leaves readers on the previous commit.
  TRY_VOID(storage_->flush_write_buffer());
  STATE_LOCK(guard);
  auto& slot = state_.header.secondary();
  slot.transaction_id = transaction_id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  read_from_secondary_.store(true);
  return {};
}

StorageResult<void> TransactionalMemory::rollback_uncommitted_writes() {
  MAROLIN_ASSERT(!needs_recovery_.load());
  PageNumberSet pages;
  {
    STATE_LOCK(guard);
    std::lock_guard allocated(allocated_mutex_);
    pages = allocated_since_commit_.take();
    // Freeing has to precede the restoring below. A page freed early may have been allocated again
    // and be in both lists; restored first, it would be freed again here.
    for (PageNumber page : pages) state_.allocators.free(page);
    // Pages freed ahead of the commit are listed still: back into use.
    auto& regions = state_.allocators.region_allocators;
    for (PageNumber page : freed_before_commit_) {
      if (page.region() < regions.size() && !regions[page.region()].is_allocated(page.page_index(), page.page_order()))
        regions[page.region()].record_alloc_inner(page.page_index(), page.page_order());
    }
    freed_before_commit_.clear();
  }
  clear_final_checksums();
  for (PageNumber page : pages) {
    storage_->invalidate_cache(offset_of(page), length_of(page));
    storage_->cancel_pending_write(offset_of(page));
  }
  return {};
}

// Needs the state lock held. The secondary slot is the newest from a non-durable commit until the
// next durable one resets the flag.
const TransactionHeader& TransactionalMemory::current_slot(const InMemoryState& state) const {
  return read_from_secondary_.load() ? state.header.secondary() : state.header.primary();
}

std::optional<BtreeHeader> TransactionalMemory::get_data_root() const {
  STATE_LOCK(guard);
  return current_slot(state_).data_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_system_root() const {
  STATE_LOCK(guard);
  return current_slot(state_).system_root;
}

StorageResult<uint64_t> TransactionalMemory::get_last_committed_transaction_id() const {
  // A poisoned state is returned as an error here, where STATE_LOCK would panic.
  if (state_poisoned_.load()) return base::fail(StorageError::lock_poisoned());
  StateGuard guard(*this);
  return current_slot(state_).transaction_id;
}

StorageResult<uint64_t> TransactionalMemory::get_last_durable_transaction_id() const {
  if (state_poisoned_.load()) return base::fail(StorageError::lock_poisoned());
  StateGuard guard(*this);
  return state_.header.primary().transaction_id;
}

bool TransactionalMemory::used_two_phase_commit() const {
  STATE_LOCK(guard);
  return state_.header.two_phase_commit;
}

// Has to run before the file's contents change. The flag is flushed at once, so a process that
// dies without close leaves it set and the next open goes through recovery.
StorageResult<void> TransactionalMemory::begin_writable() {
  STATE_LOCK(guard);
  MAROLIN_ASSERT(!state_.header.recovery_required);
  state_.header.recovery_required = true;
  TRY_VOID(write_header(state_.header));
  return storage_->flush();
}

// Starts afresh from the header's layout; the pages in use have to be marked with
// mark_page_allocated before end_repair.
void TransactionalMemory::begin_repair() {
  STATE_LOCK(guard);
  state_.allocators = Allocators(state_.header.layout());
}

StorageResult<void> TransactionalMemory::end_repair() {
  STATE_LOCK(guard);
  state_.header.recovery_required = false;
  TRY_VOID(write_header(state_.header));
  auto flushed = storage_->flush();
  needs_recovery_.store(false);
  return flushed;
}

StorageResult<void> TransactionalMemory::close() {
  if (read_only_) return storage_->close();
  auto abandon = [&]() -> StorageResult<void> {
    // Nothing more is written: the file keeps recovery_required and the next
    // open repairs it.
    return storage_->close();
  };
  if (needs_recovery_.load() || std::uncaught_exceptions() > 0) return abandon();
  if (state_poisoned_.load()) return base::fail(StorageError::lock_poisoned());
  {
    StateGuard guard(*this);
    // The first flush puts outstanding page data on disk while recovery_required is still set
    // there. The header that clears the flag follows with its own flush, so it cannot reach the
    // disk ahead of the data.
    if (storage_->failed() || !storage_->flush()) {
      // Fall through to closing without writing.
    } else {
      state_.header.recovery_required = false;
      TRY_VOID(write_header(state_.header));
      TRY_VOID(storage_->flush());
    }
  }
  return storage_->close();
}

void TransactionalMemory::repair_primary_corrupted() {
  STATE_LOCK(guard);
  state_.header.swap_primary_slot();
}

namespace {

// Whether saved allocators can be brought to `layout` by Allocators::resize_to
// without dropping pages in use or breaking its preconditions.
bool allocators_fit_layout(const std::vector<BuddyAllocator>& regions, const RegionTracker& tracker,
                           const DatabaseLayout& layout) {
  uint32_t n_saved = uint32_t(regions.size());
  uint32_t n_layout = layout.num_regions();
  uint32_t capacity = layout.full_region_layout().num_pages();
  if (n_saved == 0 || n_layout == 0) return false;
  if (!tracker.fits_regions(n_saved)) return false;
  for (uint32_t r = 0; r < n_saved; ++r) {
    const auto& a = regions[r];
    if (a.len() > capacity || !a.fits_region(a.len(), capacity)) return false;
  }
  uint32_t n_min = std::min(n_saved, n_layout);
  // Every region but the last of either side is a full region on both.
  for (uint32_t r = 0; r + 1 < n_min; ++r)
    if (regions[r].len() != capacity || layout.region_layout(r).num_pages() != capacity) return false;
  const auto& last_kept = regions[n_min - 1];
  // With a capacity of 1024, saved regions of 1024 and 600 pages fit a layout of 1024 and 500 only
  // if the last 100 are free. They also fit a layout of three regions, where the second grows to
  // 1024.
  uint32_t want = layout.region_layout(n_min - 1).num_pages();
  if (n_layout > n_saved) {
    // Growing: the last saved region may only grow (to a full one).
    return last_kept.len() <= want && (n_layout == n_saved || want == capacity);
  }
  // Shrinking or equal: what is cut off must be free.
  if (last_kept.len() > want && last_kept.trailing_free_pages() < last_kept.len() - want) return false;
  if (n_layout < n_saved && last_kept.len() < want) return false;
  for (uint32_t r = n_layout; r < n_saved; ++r)
    if (regions[r].trailing_free_pages() != regions[r].len()) return false;
  return true;
}

}  // namespace

// Restores saved allocators so that they need not be rebuilt. Everything is parsed and checked in
// locals first, so false leaves the state unchanged. recovery_required is cleared in memory, and
// nothing is written to the file here.
bool TransactionalMemory::load_allocator_records(const std::vector<std::span<const uint8_t>>& records,
                                                 std::span<const uint8_t> tracker_record) {
  std::vector<BuddyAllocator> regions;
  for (auto record : records) {
    auto a = BuddyAllocator::from_bytes(record);
    if (!a) return false;
    regions.push_back(std::move(*a));
  }
  auto tracker = RegionTracker::from_bytes(tracker_record);
  if (!tracker) return false;
  STATE_LOCK(guard);
  auto layout = state_.header.layout();
  if (!allocators_fit_layout(regions, *tracker, layout)) return false;
  Allocators loaded(std::move(*tracker), std::move(regions));
  // The layout may have changed since the records were saved. Resizing the local copy keeps
  // state_.allocators whole if this panics.
  loaded.resize_to(layout);
  state_.allocators = std::move(loaded);
  state_.header.recovery_required = false;
  needs_recovery_.store(false);
  return true;
}

// Gives the sizes needed to prepare room for the records. The region count is meant to go back to
// try_save_allocator_state, which uses it to notice growth or trimming in between.
TransactionalMemory::AllocatorStateLengths TransactionalMemory::allocator_state_lengths() const {
  STATE_LOCK(guard);
  AllocatorStateLengths out{state_.header.layout().num_regions(), {}, 0};
  for (const auto& a : state_.allocators.region_allocators) out.region_lengths.push_back(a.serialized_len());
  out.tracker_length = state_.allocators.region_tracker.serialized_len();
  return out;
}

// Stores one record per region, then the tracker without a region number. `store` runs with the
// state lock held, so it must not call methods that take it, such as allocate: the mutex is not
// recursive. False may come after some records were stored, so the set is complete only on true.
StorageResult<bool> TransactionalMemory::try_save_allocator_state(uint32_t region_count,
                                                                  const StoreRecord& store) {
  STATE_LOCK(guard);
  if (state_.header.layout().num_regions() != region_count) return false;
  for (uint32_t r = 0; r < region_count; ++r) {
    auto bytes = state_.allocators.region_allocators[r].to_vec();
    bool stored = TRY(store(r, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    if (!stored) return false;
  }
  auto bytes = state_.allocators.region_tracker.to_vec();
  return store(std::nullopt, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

DatabaseHeader TransactionalMemory::header_copy() const {
  STATE_LOCK(guard);
  return state_.header;
}

DatabaseLayout TransactionalMemory::layout() const {
  STATE_LOCK(guard);
  return state_.header.layout();
}

// The index must be below the layout's region count.
uint32_t TransactionalMemory::free_pages_of_region(uint32_t region) const {
  STATE_LOCK(guard);
  return state_.allocators.region_allocators.at(region).count_free_pages();
}

}  // namespace zelk
