/*
 * Tests the page manager over files held in memory, so that a test can look at the bytes that
 * reached the file, make a length change fail, and open the same bytes again. The test shares the
 * file with the backend that moves into the manager, then compares the header read back from the
 * raw bytes with the manager's own answers. Where a certain layout is needed, a header is written
 * by hand before opening. The last two tests use a disk that can fail a chosen sync and yield the
 * images a power loss could leave.
 */
#include "zelk/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/le.h"
#include "base/panic.h"
#include "support/crash_backend.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;
// The page size passed to each create call here; the expected file lengths are multiples of it.
constexpr uint32_t P = 4096;

// The file's bytes plus a log of what reached them, shared with the test
// after the backend moved into the page manager.
struct MemoryFile {
  Bytes data;
  std::vector<std::pair<uint64_t, Bytes>> writes;
  // A full copy of the file as it stood at each successful sync, so a test can look at the state
  // between two steps of a creation or commit.
  std::vector<Bytes> synced_images;
  int set_len_calls = 0;
  bool fail_set_len = false;
  bool fail_sync = false;
};

// Ending a manager drops just this object. The file lives on in the test, which reopens it by
// building a second backend over the same MemoryFile.
class MemoryBackend final : public StorageBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryFile> f) : f_(std::move(f)) {}
  IoResult<uint64_t> len() override { return f_->data.size(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    // A read that runs past the end fails as a whole and fills nothing, where the copy below would
    // leave the vector.
    if (offset + out.size() > f_->data.size()) return base::fail(IoError::unexpected_eof());
    std::memcpy(out.data(), f_->data.data() + offset, out.size());
    return {};
  }
  IoResult<void> set_len(uint64_t length) override {
    ++f_->set_len_calls;
    // Fails before the length changes, so the file keeps its old size and bytes.
    if (f_->fail_set_len) return base::fail(IoError::from_errno(ENOSPC));
    f_->data.resize(length, 0);
    return {};
  }
  IoResult<void> sync_data() override {
    if (f_->fail_sync) return base::fail(IoError::from_errno(EIO));
    f_->synced_images.push_back(f_->data);
    return {};
  }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    // A write past the end extends the file, with zeros in any gap.
    if (offset + data.size() > f_->data.size()) f_->data.resize(offset + data.size(), 0);
    std::memcpy(f_->data.data() + offset, data.data(), data.size());
    f_->writes.emplace_back(offset, Bytes(data.begin(), data.end()));
    return {};
  }
  IoResult<void> close() override { return {}; }
  std::string debug_string() const override { return "MemoryBackend"; }

 private:
  std::shared_ptr<MemoryFile> f_;
};

using TM = std::shared_ptr<TransactionalMemory>;

// Opens `f` with the fixed page size. With no region size given, a new file gets regions of 2^20
// pages, as CreatesANewFile checks; tests with smaller regions pass capacity * P to match the
// header they wrote.
base::Result<TM, DatabaseError> open(std::shared_ptr<MemoryFile> f, bool allow_initialize = true,
                                     std::optional<uint64_t> region_size = std::nullopt) {
  return TransactionalMemory::create(std::make_unique<MemoryBackend>(f), allow_initialize, P,
                                     region_size, 16 << 20);
}

// A file with a hand-made header: `full` full regions of `capacity` pages
// and a trailing region of `trailing` pages, closed cleanly.
std::shared_ptr<MemoryFile> file_with_layout(uint32_t capacity, uint32_t full, uint32_t trailing) {
  auto f = std::make_shared<MemoryFile>();
  std::optional<RegionLayout> t;
  // Stays empty for `trailing` 0, which means that the file ends with a full region.
  if (trailing) t = RegionLayout(trailing, 0, P);
  DatabaseLayout layout(RegionLayout(capacity, 0, P), full, t);
  auto header = DatabaseHeader::fresh(layout);
  // The file gets its full length first: a header whose regions reach past the end of the file is
  // refused on opening.
  f->data.assign(layout.len(), 0);
  auto bytes = header.to_bytes(true);
  std::copy(bytes.begin(), bytes.end(), f->data.begin());
  return f;
}

Bytes bytes_of_string(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Decodes the header from the file's raw bytes and not from a manager's memory, so it shows what
// the next opening would find. The data must hold at least DB_HEADER_SIZE bytes.
DatabaseHeader stored_header(const Bytes& data) {
  auto r = DatabaseHeader::from_bytes(std::span<const uint8_t, DB_HEADER_SIZE>(data.data(), DB_HEADER_SIZE));
  EXPECT_TRUE(r.has_value());
  return r->first;
}

// Only an empty file opened with `allow_initialize` becomes a store. Any
// file without the signature is refused untouched with "not a store file":
// a file of zeros of exactly a new store's length, and what a creation
// stopped by a crash leaves (the header written once, without the
// signature), included.
TEST(PageManager, RefusesFilesThatAreNotStores) {
  auto created = std::make_shared<MemoryFile>();
  ASSERT_TRUE(open(created).has_value());
  ASSERT_EQ(created->synced_images.size(), 2u);
  // The image of the first sync is the state a crash between the two header writes leaves behind:
  // full length, header present, signature still zero.
  const Bytes unfinished = created->synced_images[0];
  // 258 pages of 4096 bytes: the header page and 257 data pages.
  ASSERT_EQ(unfinished.size(), 1056768u);
  ASSERT_EQ(unfinished[0], 0);
  struct Case {
    const char* name;
    Bytes data;
    bool allow_initialize;
  };
  // Shares its first byte, 'z', with a real signature, so a check of that byte alone would let it
  // through.
  Bytes wrong_magic(2 * P, 0);
  std::memcpy(wrong_magic.data(), "zelq", 4);
  const Case cases[] = {
      {"empty, no initialize", {}, false},
      {"5 bytes", Bytes(5, 'z'), true},
      {"wrong signature", wrong_magic, true},
      {"zeros of a new store's length", Bytes(unfinished.size(), 0), true},
      {"zeros of a new store's length, no initialize", Bytes(unfinished.size(), 0), false},
      {"header written without its signature", unfinished, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<MemoryFile>();
    f->data = c.data;
    auto r = open(f, c.allow_initialize);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is(DatabaseError::Kind::Storage));
    EXPECT_EQ(r.error().storage().kind(), StorageError::Kind::Io);
    EXPECT_EQ(r.error().to_string(), "I/O error: not a store file");
    // The refusal must come before any write: a file that belongs to something else has to stay as
    // it was.
    EXPECT_TRUE(f->writes.empty());
    EXPECT_EQ(f->data, c.data);
  }
}

TEST(PageManager, CreatesANewFile) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  EXPECT_EQ(f->data.size(), 1056768u);
  // The flag byte. Bit 4 marks a two-phase commit, the same bit CommitSyncsOnceOrTwice looks at,
  // and no other flag is set.
  EXPECT_EQ(f->data[9], 0x04);
  auto h = stored_header(f->data);
  EXPECT_EQ(h.region_max_data_pages, 1u << 20);
  EXPECT_EQ(h.num_full_regions, 0u);
  EXPECT_EQ(h.trailing_partial_region_pages, 257u);
  for (const auto& slot : h.transaction_slots) {
    EXPECT_EQ(slot.version, 3);
    EXPECT_FALSE(slot.data_root || slot.system_root);
    EXPECT_EQ(slot.transaction_id, 0u);
  }
  // Written twice, the first time without the signature, each synced.
  ASSERT_EQ(f->writes.size(), 2u);
  // The signature fills the first 9 bytes, right before the flag byte. Writing it last means that
  // a creation cut short is not taken for a store.
  EXPECT_EQ(Bytes(f->writes[0].second.begin(), f->writes[0].second.begin() + 9), Bytes(9, 0));
  EXPECT_EQ(f->writes[1].second[0], 'z');
  ASSERT_EQ(f->synced_images.size(), 2u);
  EXPECT_EQ(f->synced_images[0][0], 0);
  EXPECT_FALSE(tm->needs_recovery());
  EXPECT_EQ(tm->get_page_size(), P);
}

TEST(PageManager, AllocationOrders) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  auto tracker = PageTrackerPolicy::track();
  struct Case {
    size_t bytes;
    uint8_t order;
  };
  // A request is rounded up to a power of two of pages: 4097 bytes need 2 pages, order 1; three
  // pages take a block of 4, order 2; five take 8, order 3.
  for (auto c : {Case{1, 0}, Case{4096, 0}, Case{4097, 1}, Case{3 * 4096, 2}, Case{5 * 4096, 3}}) {
    auto page = tm->allocate(c.bytes, tracker);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->get_page_number().page_order(), c.order) << c.bytes;
    EXPECT_EQ(page->memory().size(), size_t(P) << c.order);
    EXPECT_TRUE(tm->uncommitted(page->get_page_number()));
    EXPECT_TRUE(tracker.tracked()->contains(page->get_page_number()));
  }
}

TEST(PageManager, GrowsTheTrailingRegion) {
  struct Case {
    uint8_t order;
    uint32_t expect_pages;
  };
  for (auto c : {Case{0, 512}, Case{9, 1280}}) {
    auto f = file_with_layout(1u << 20, 0, 256);
    auto tm = *open(f);
    auto tracker = PageTrackerPolicy::ignore();
    // For order 0 the 256 pages must be used up before a request forces growth. An order-9 request
    // is 512 pages, more than the whole region, so nothing has to be filled first.
    if (c.order == 0) {
      for (int i = 0; i < 256; ++i) ASSERT_TRUE(tm->allocate(1, tracker).has_value());
    }
    auto page = tm->allocate(size_t(P) << c.order, tracker);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(tm->layout().trailing_region()->num_pages(), c.expect_pages);
    EXPECT_EQ(tm->layout().num_full_regions(), 0u);
    // The extra P is the header page in front of the first region.
    EXPECT_EQ(f->data.size(), P + uint64_t(c.expect_pages) * P);
  }
}

TEST(PageManager, GrowsByWholeRegions) {
  const uint32_t C = 16;
  auto f = file_with_layout(C, 2, C - 1);
  auto tm = *open(f, true, uint64_t(C) * P);
  auto tracker = PageTrackerPolicy::ignore();
  // Uses up the 16 + 16 + 15 = 47 pages of the file.
  for (uint32_t i = 0; i < 3 * C - 1; ++i) ASSERT_TRUE(tm->allocate(1, tracker).has_value());
  // Completing the trailing region would add a single page, too little for a block of two. So
  // growth also adds a fourth region, which leaves four full regions and no trailing one.
  auto page = tm->allocate(2 * P, tracker);
  ASSERT_TRUE(page.has_value());
  auto layout = tm->layout();
  EXPECT_EQ(layout.num_full_regions(), 4u);
  EXPECT_FALSE(layout.trailing_region());
  // Too large for any region of this file.
  EXPECT_EQ(tm->allocate(size_t(2 * C) * P, tracker).error().kind(), StorageError::Kind::ValueTooLarge);
}

// Allocates a page whose first byte is `first` and commits it.
PageNumber commit_page(const TM& tm, uint8_t first) {
  auto tracker = PageTrackerPolicy::track();
  PageNumber number;
  {
    // The block ends the page guard first, so no writable view of the page is left when the commit
    // makes it permanent.
    auto page = *tm->allocate(1, tracker);
    number = page.get_page_number();
    page.memory_mut()[0] = first;
  }
  EXPECT_TRUE(tm->commit(std::nullopt, std::nullopt, 1, false, TrimPolicy::Off).has_value());
  return number;
}

TEST(PageManager, FreeingUncommittedAndCancelledWrites) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  const PageNumber committed_page = commit_page(tm, 0xaa);
  EXPECT_FALSE(tm->uncommitted(committed_page));
  auto t2 = PageTrackerPolicy::ignore();
  // A committed page is refused with false and left alone; the read below shows that its bytes are
  // still there.
  EXPECT_FALSE(tm->free_if_uncommitted(committed_page, t2));
  EXPECT_EQ(tm->get_page(committed_page)->memory()[0], 0xaa);

  PageNumber fresh;
  {
    auto page = *tm->allocate(1, t2);
    fresh = page.get_page_number();
    std::fill(page.memory_mut().begin(), page.memory_mut().end(), 0x5c);
  }
  // A full region is 4096 * 2^20 = 2^32 bytes, which does not fit 32 bits, so P is widened before
  // the shift.
  uint64_t fresh_offset = fresh.address_range_start(P, uint64_t(P) << 20, 0);
  EXPECT_TRUE(tm->free_if_uncommitted(fresh, t2));
  EXPECT_FALSE(tm->uncommitted(fresh));
  // Pushes out what the write buffer still holds. Freeing the page must have dropped its buffered
  // bytes, or they would show up in the log at its offset.
  ASSERT_TRUE(tm->storage().flush().has_value());
  for (const auto& [offset, bytes] : f->writes) EXPECT_NE(offset, fresh_offset);
  // The freed page is handed out again.
  EXPECT_EQ(tm->allocate(1, t2)->get_page_number(), fresh);
}

// A page read once (by a bulk merge) comes from the write buffer while the
// transaction holds it there, else straight from the file without
// entering the read cache; a page outside the layout is Corrupted as for
// any read.
TEST(PageManager, PagesReadOnceLeaveTheReadCacheAlone) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  const PageNumber committed = commit_page(tm, 0xaa);
  // Empties the read cache, so that the next read has to go to the file and the checks below start
  // from zero cached bytes.
  tm->storage().invalidate_cache_all();
  auto once = tm->get_page_once(committed);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->memory()[0], 0xaa);
  EXPECT_FALSE(tm->committed_page_cached(committed));
  EXPECT_EQ(tm->storage().read_cache_bytes(), 0u);

  auto tracker = PageTrackerPolicy::ignore();
  PageNumber fresh;
  {
    auto page = *tm->allocate(1, tracker);
    fresh = page.get_page_number();
    page.memory_mut()[0] = 0x5c;
  }
  auto buffered = tm->get_page_once(fresh);
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(buffered->memory()[0], 0x5c);

  // The file has a single region, so region 7 lies outside the layout.
  EXPECT_EQ(tm->get_page_once(PageNumber(7, 0, 0)).error().kind(), StorageError::Kind::Corrupted);
}

// Reserved pages are neighbours handed out in file order, each allocated
// on its own: it opens as a zeroed page that reaches the file, or goes
// back alone when it is not used, and a rollback gives back the rest.
TEST(PageManager, ReservedPagesAreNeighboursFreedOneByOne) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  const uint32_t free_before = tm->free_pages_of_region(0);
  std::vector<PageNumber> run;
  // The argument is an order and not a count: 2 reserves 1 << 2 = 4 pages.
  ASSERT_TRUE(tm->reserve_pages(2, run).has_value());
  ASSERT_EQ(run.size(), 4u);
  for (size_t i = 0; i + 1 < run.size(); ++i) {
    EXPECT_EQ(run[i].region(), run.back().region());
    EXPECT_EQ(run[i].page_order(), 0);
    // The vector runs from the highest index down, so taking pages from its back gives them in
    // file order. For a block at 4 it holds 7, 6, 5, 4.
    EXPECT_EQ(run[i].page_index(), run.back().page_index() + 3 - i);  // taken from the back
  }
  // The run starts on a multiple of its own length, as a block of order 2 does.
  EXPECT_EQ(run.back().page_index() % 4, 0u);
  EXPECT_EQ(tm->free_pages_of_region(0), free_before - 4);
  for (PageNumber page : run) EXPECT_TRUE(tm->uncommitted(page));

  const PageNumber used = run.back();
  {
    auto page = tm->open_reserved(used);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->memory().size(), P);
    EXPECT_TRUE(std::ranges::all_of(page->memory(), [](uint8_t b) { return b == 0; }));
    page->memory_mut()[0] = 0x77;
  }
  auto tracker = PageTrackerPolicy::ignore();
  EXPECT_TRUE(tm->free_if_uncommitted(run[0], tracker));
  // Four pages were taken and one went back alone, so three are still out.
  EXPECT_EQ(tm->free_pages_of_region(0), free_before - 3);
  ASSERT_TRUE(tm->storage().flush().has_value());
  const uint64_t offset = used.address_range_start(P, uint64_t(P) << 20, 0);
  EXPECT_EQ(f->data[offset], 0x77);

  // Returns the page that was opened and even flushed, as well as the two that were reserved and
  // left unopened.
  ASSERT_TRUE(tm->rollback_uncommitted_writes().has_value());
  EXPECT_EQ(tm->free_pages_of_region(0), free_before);
}

TEST(PageManager, CommitSyncsOnceOrTwice) {
  for (bool two_phase : {false, true}) {
    auto f = std::make_shared<MemoryFile>();
    auto tm = *open(f);
    size_t syncs_before = f->synced_images.size();
    // Names a page that was not allocated. The commit records the root in the header, and this
    // test does not read the page behind it.
    BtreeHeader root{PageNumber(0, 3, 0), 77, 5};
    ASSERT_TRUE(tm->commit(root, std::nullopt, 9, two_phase, TrimPolicy::Off).has_value());
    size_t syncs = f->synced_images.size() - syncs_before;
    EXPECT_EQ(syncs, two_phase ? 2u : 1u);
    if (two_phase) {
      // First sync: new slot written, old primary still named.
      auto first = stored_header(f->synced_images[syncs_before]);
      EXPECT_EQ(first.primary_slot, 0);
      EXPECT_EQ(first.transaction_slots[1].transaction_id, 9u);
    }
    auto h = stored_header(f->data);
    // A new file starts with slot 0 as primary; the commit fills the other slot and then makes it
    // primary, so the old commit stays readable until the switch.
    EXPECT_EQ(h.primary_slot, 1);
    EXPECT_EQ(h.two_phase_commit, two_phase);
    EXPECT_EQ((f->data[9] & 4) != 0, two_phase);
    EXPECT_EQ(h.primary().transaction_id, 9u);
    EXPECT_EQ(h.primary().data_root, root);
    EXPECT_EQ(*tm->get_last_durable_transaction_id(), 9u);
    EXPECT_EQ(*tm->get_last_committed_transaction_id(), 9u);
    EXPECT_EQ(tm->get_data_root(), root);
  }
}

TEST(PageManager, TrimmingAtCommit) {
  const uint32_t C = 1024;
  struct Case {
    const char* name;
    uint32_t full, trailing, used;
    TrimPolicy policy;
    uint32_t expect_regions;
    uint32_t expect_last_pages;
  };
  // Halving gives back half of the free pages when 600 of 1000 are free, 1000 - 300 = 700, and
  // nothing when 400 are free. Full cuts right behind the last used page, yet keeps one page when
  // none is in use. In the last case the free trailing region goes as a whole, and the region
  // before it remains with its 1024 pages.
  const Case cases[] = {
      {"halving 600 free", 0, 1000, 400, TrimPolicy::Halving, 1, 700},
      {"halving 400 free", 0, 1000, 600, TrimPolicy::Halving, 1, 1000},
      {"full 600 free", 0, 1000, 400, TrimPolicy::Full, 1, 400},
      {"full, all free, one region", 0, 1000, 0, TrimPolicy::Full, 1, 1},
      {"off", 0, 1000, 0, TrimPolicy::Off, 1, 1000},
      {"last of several regions free", 1, 1000, 0, TrimPolicy::Halving, 1, C},
  };
  for (const auto& c : cases) {
    auto f = file_with_layout(C, c.full, c.trailing);
    auto tm = *open(f, true, uint64_t(C) * P);
    // Pages at the start of the last region are in use.
    uint32_t last = c.full;
    // Used pages sit at the front, so the free ones form one tail that can be cut off.
    for (uint32_t i = 0; i < c.used; ++i) ASSERT_TRUE(tm->mark_page_allocated(PageNumber(last, i, 0)));
    // Order 10 is 1024 pages, the whole capacity C, so one call fills the region.
    for (uint32_t r = 0; r < c.full; ++r)
      ASSERT_TRUE(tm->mark_page_allocated(PageNumber(r, 0, 10)));  // full regions in use
    ASSERT_TRUE(tm->commit(std::nullopt, std::nullopt, 1, true, c.policy).has_value()) << c.name;
    auto layout = tm->layout();
    EXPECT_EQ(layout.num_regions(), c.expect_regions) << c.name;
    EXPECT_EQ(layout.region_layout(layout.num_regions() - 1).num_pages(), c.expect_last_pages) << c.name;
    // The file's length, the stored header and the layout in memory must agree after a trim, or
    // the next opening would refuse the file.
    EXPECT_EQ(f->data.size(), layout.len()) << c.name;
    EXPECT_EQ(stored_header(f->data).layout(), layout) << c.name;
  }
}

TEST(PageManager, NonDurableCommitReadsFromSecondary) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  BtreeHeader a{PageNumber(0, 1, 0), 1, 1}, b{PageNumber(0, 2, 0), 2, 2};
  ASSERT_TRUE(tm->commit(a, std::nullopt, 1, true, TrimPolicy::Off).has_value());
  auto tracker = PageTrackerPolicy::ignore();
  auto page = tm->allocate(1, tracker)->get_page_number();
  // Makes the new root visible in memory without moving the durable state: the page turns from
  // uncommitted to unpersisted, and the file's header still names transaction 1.
  ASSERT_TRUE(tm->non_durable_commit(b, std::nullopt, 2).has_value());
  EXPECT_TRUE(tm->unpersisted(page));
  EXPECT_FALSE(tm->uncommitted(page));
  EXPECT_EQ(tm->get_data_root(), b);
  EXPECT_EQ(*tm->get_last_committed_transaction_id(), 2u);
  EXPECT_EQ(*tm->get_last_durable_transaction_id(), 1u);
  EXPECT_EQ(stored_header(f->data).primary().transaction_id, 1u);
  // The non-durable commit lives in the slot that is not primary. The next durable commit uses
  // that same slot and makes it primary, so the durable commit in the other slot is not
  // overwritten.
  uint8_t secondary = tm->header_copy().primary_slot ^ 1;
  ASSERT_TRUE(tm->commit(b, std::nullopt, 3, true, TrimPolicy::Off).has_value());
  EXPECT_EQ(stored_header(f->data).primary_slot, secondary);
  EXPECT_EQ(*tm->get_last_durable_transaction_id(), 3u);
  EXPECT_FALSE(tm->unpersisted(page));
}

TEST(PageManager, RollbackGivesBackOnlyTheAbortedPages) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  auto tracker = PageTrackerPolicy::ignore();
  auto kept = tm->allocate(1, tracker)->get_page_number();
  ASSERT_TRUE(tm->commit(std::nullopt, std::nullopt, 1, false, TrimPolicy::Off).has_value());
  uint32_t free_before = tm->free_pages_of_region(0);
  std::vector<PageNumber> aborted;
  // Blocks of 1, 2 and 8 pages (20000 bytes need five pages, rounded up to eight), so the rollback
  // has to return blocks of several orders.
  for (size_t bytes : {1u, 5000u, 20000u}) aborted.push_back(tm->allocate(bytes, tracker)->get_page_number());
  ASSERT_TRUE(tm->rollback_uncommitted_writes().has_value());
  EXPECT_EQ(tm->free_pages_of_region(0), free_before);
  for (auto p : aborted) EXPECT_FALSE(tm->uncommitted(p));
  // False means that the page was already taken, which proves that the rollback left the committed
  // page alone.
  EXPECT_FALSE(tm->mark_page_allocated(kept));  // still in use
  EXPECT_EQ(tm->allocate(1, tracker)->get_page_number(), aborted[0]);
}

TEST(PageManager, CleanCloseAndReopen) {
  auto f = std::make_shared<MemoryFile>();
  {
    auto tm = *open(f);
    // Marks the file as needing recovery before the first change is made, so a crash from here on
    // is noticed at the next opening; a clean close removes the mark.
    ASSERT_TRUE(tm->begin_writable().has_value());
    EXPECT_TRUE(stored_header(f->data).recovery_required);
    ASSERT_TRUE(tm->commit(std::nullopt, std::nullopt, 4, true, TrimPolicy::Off).has_value());
    ASSERT_TRUE(tm->close().has_value());
    // Page 9 lies inside the layout, so the error comes from the closed state and not from the
    // number.
    EXPECT_EQ(tm->get_page(PageNumber(0, 9, 0), CacheHint::CommittedOnly).error().kind(),
              StorageError::Kind::DatabaseClosed);
  }
  EXPECT_FALSE(stored_header(f->data).recovery_required);
  auto tm = *open(f);
  EXPECT_FALSE(tm->needs_recovery());
  EXPECT_EQ(*tm->get_last_durable_transaction_id(), 4u);
}

TEST(PageManager, FailedGrowthLeavesTheFileForRepair) {
  auto f = file_with_layout(1u << 20, 0, 4);
  {
    auto tm = *open(f);
    ASSERT_TRUE(tm->begin_writable().has_value());
    auto tracker = PageTrackerPolicy::ignore();
    // Uses up the four pages, so that the next request has to grow the file.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tm->allocate(1, tracker).has_value());
    f->fail_set_len = true;
    auto r = tm->allocate(1, tracker);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
    EXPECT_TRUE(tm->needs_recovery());
    // The first failure sticks: later requests are turned away with PreviousIo, without a new
    // attempt to grow.
    EXPECT_EQ(tm->allocate(1, tracker).error().kind(), StorageError::Kind::PreviousIo);
    // A close after a failure must write nothing. A normal close would clear the recovery mark and
    // pass the file off as clean.
    size_t writes = f->writes.size();
    ASSERT_TRUE(tm->close().has_value());
    EXPECT_EQ(f->writes.size(), writes);
  }
  f->fail_set_len = false;
  EXPECT_TRUE(stored_header(f->data).recovery_required);
  auto tm = *open(f);
  EXPECT_TRUE(tm->needs_recovery());
}

TEST(PageManager, SlotChoiceWhenOpening) {
  // Slot 1 holds a newer commit; slot 0 (primary) is damaged.
  auto make = [](bool two_phase, bool recovery, int damage_slot, uint8_t version_byte) {
    auto f = file_with_layout(1u << 20, 0, 257);
    auto h = stored_header(f->data);
    h.two_phase_commit = two_phase;
    h.recovery_required = recovery;
    // Both slots are valid at first, with the newer commit in the one that is not primary; the id
    // reported after opening therefore tells which slot was chosen.
    h.transaction_slots[0].transaction_id = 5;
    h.transaction_slots[1].transaction_id = 6;
    auto bytes = h.to_bytes(true);
    std::copy(bytes.begin(), bytes.end(), f->data.begin());
    if (damage_slot >= 0) {
      // The slots start at bytes 64 and 192, with the version as their first byte.
      size_t at = damage_slot == 0 ? 64 : 192;
      // A version byte of 3 keeps the version valid and flips one bit further inside the slot
      // instead, so that its checksum no longer matches.
      if (version_byte != 3)
        f->data[at] = version_byte;
      else
        f->data[at + 50] ^= 1;
    }
    return f;
  };
  struct Case {
    const char* name;
    bool two_phase, recovery;
    int damage_slot;
    uint8_t version_byte;
    int expect_id;  // -1: refused
  };
  // A clean file keeps its primary, even though the other slot is newer. An unclean one-phase file
  // takes the newest intact slot, but after a two-phase commit the primary stands. If the primary
  // is damaged, a one-phase file falls back to the other slot, while a two-phase file is refused.
  const Case cases[] = {
      {"clean, intact", false, false, -1, 3, 5},
      {"unclean, newer secondary", false, true, -1, 3, 6},
      {"unclean two-phase keeps primary", true, true, -1, 3, 5},
      {"garbled secondary version", true, false, 1, 0x47, 5},
      {"garbled primary version, one-phase", false, false, 0, 0x47, 6},
      {"garbled primary checksum, one-phase", false, false, 0, 3, 6},
      {"garbled primary version, two-phase", true, false, 0, 0x47, -1},
  };
  for (const auto& c : cases) {
    auto f = make(c.two_phase, c.recovery, c.damage_slot, c.version_byte);
    auto r = open(f);
    if (c.expect_id < 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*(*r)->get_last_durable_transaction_id(), uint64_t(c.expect_id)) << c.name;
  }
  // Version 2 is treated as an older format, not as damage like 0x47: the file is refused with a
  // request to upgrade, although its primary slot is intact.
  auto old = make(false, false, 1, 2);
  auto r = open(old);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(DatabaseError::Kind::UpgradeRequired));
}

TEST(PageManager, RefusesDamagedLayouts) {
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  const Case cases[] = {
      {"page size differs", 12, 8192},
      {"region capacity 0", 20, 0},
      {"more regions than the file holds", 24, 3},
      {"trailing region beyond the file", 28, 100000},
  };
  for (const auto& c : cases) {
    auto f = file_with_layout(1u << 20, 0, 257);
    // Replaces one 32-bit header field of an otherwise good file, so a refusal points to that
    // field.
    base::store_u32(f->data.data() + c.offset, c.value);
    auto r = open(f);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().storage().kind(), StorageError::Kind::Corrupted) << c.name;
  }
}

TEST(PageManager, PageNumbersOutsideTheFileAreCorrupted) {
  auto f = std::make_shared<MemoryFile>();
  auto tm = *open(f);
  // The region has pages 0 to 256, so 257 is the first one outside, and there is no region 1.
  // Index 200 of order 1 counts in pairs and means pages 400 and 401. A block of order 25 is
  // larger than a whole region.
  for (PageNumber p : {PageNumber(0, 257, 0), PageNumber(1, 0, 0), PageNumber(0, 200, 1),
                       PageNumber(0, 0, 25)}) {
    auto r = tm->get_page(p);
    ASSERT_FALSE(r.has_value()) << p.debug_string();
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  }
  // A bad page number is not an I/O failure, so it must not put the storage into its failed state:
  // the next read, of the last valid page, still works.
  EXPECT_FALSE(tm->storage().failed());
  EXPECT_TRUE(tm->get_page(PageNumber(0, 256, 0)).has_value());
  // Freeing a page nobody owns leaves the allocator unchanged.
  uint32_t before = tm->free_pages_of_region(0);
  auto tracker = PageTrackerPolicy::ignore();
  tm->free(PageNumber(0, 17, 0), tracker);
  // Region 3 does not exist; such a number has to be ignored, just like the free page above.
  tm->free(PageNumber(3, 17, 0), tracker);
  EXPECT_EQ(tm->free_pages_of_region(0), before);
  EXPECT_TRUE(tm->mark_page_allocated(PageNumber(0, 17, 0)));
  EXPECT_FALSE(tm->mark_page_allocated(PageNumber(0, 17, 0)));
  // Index 8 of order 1 covers pages 16 and 17, and 17 has just been taken.
  EXPECT_FALSE(tm->mark_page_allocated(PageNumber(0, 8, 1)));
  // Pages 16-17 as one block: 17 is in use, 16 is free, so it was never
  // handed out as a unit and freeing it must not merge 16 into a free block.
  tm->free(PageNumber(0, 8, 1), tracker);
  // Page 17 is still the one page in use: the refused free gave nothing back.
  EXPECT_EQ(tm->free_pages_of_region(0), before - 1);
  EXPECT_TRUE(tm->mark_page_allocated(PageNumber(0, 16, 0)));
}

struct SavedState {
  std::vector<Bytes> regions;
  Bytes tracker;
  // The spans point into `regions`, so they hold just as long as this object lives and is not
  // changed.
  std::vector<std::span<const uint8_t>> region_spans() const {
    std::vector<std::span<const uint8_t>> out;
    for (const auto& r : regions) out.emplace_back(r);
    return out;
  }
};

// Saves in the two steps the manager asks for: first the lengths, from which a caller can reserve
// room, then the bytes through a callback. The callback gets the regions in ascending order, and
// the tracker as the call without a region number.
SavedState save(TransactionalMemory& tm) {
  SavedState s;
  auto lengths = tm.allocator_state_lengths();
  EXPECT_EQ(lengths.region_lengths.size(), lengths.region_count);
  // The region count from the first step goes back in, so the manager can tell when the layout
  // changed in between; it then answers false and the state is not saved.
  auto saved = tm.try_save_allocator_state(lengths.region_count,
                                           [&](std::optional<uint32_t> region, std::span<const uint8_t> bytes)
                                               -> StorageResult<bool> {
                                             if (region) {
                                               EXPECT_EQ(*region, s.regions.size());
                                               EXPECT_EQ(bytes.size(), lengths.region_lengths[*region]);
                                               s.regions.emplace_back(bytes.begin(), bytes.end());
                                             } else {
                                               EXPECT_EQ(bytes.size(), lengths.tracker_length);
                                               s.tracker.assign(bytes.begin(), bytes.end());
                                             }
                                             return true;
                                           });
  EXPECT_TRUE(saved.has_value() && *saved);
  return s;
}

TEST(PageManager, SavedAllocatorStateRestoresAndIsChecked) {
  auto f = std::make_shared<MemoryFile>();
  std::vector<PageNumber> used;
  SavedState state;
  {
    auto tm = *open(f);
    auto tracker = PageTrackerPolicy::ignore();
    // Blocks of 1, 4, 1 and 8 pages, so the saved state covers several orders.
    for (size_t bytes : {1u, 9000u, 1u, 30000u}) used.push_back(tm->allocate(bytes, tracker)->get_page_number());
    ASSERT_TRUE(tm->commit(std::nullopt, std::nullopt, 1, true, TrimPolicy::Off).has_value());
    state = save(*tm);
    // A region count that changed since the reservation: not saved.
    auto stale = tm->try_save_allocator_state(2, [](auto, auto) -> StorageResult<bool> { return true; });
    EXPECT_FALSE(*stale);
    ASSERT_TRUE(tm->close().has_value());
  }

  auto tm = *open(f);
  auto records = state.region_spans();
  ASSERT_TRUE(tm->load_allocator_records(records, state.tracker));
  EXPECT_FALSE(tm->needs_recovery());
  // False means that the page is already in use, so the loaded state knows the blocks allocated
  // before the close.
  for (auto p : used) EXPECT_FALSE(tm->mark_page_allocated(p)) << p.debug_string();

  // Damaged or unfitting saved states are refused and change nothing.
  auto fresh = *open(std::make_shared<MemoryFile>());
  uint32_t free_before = fresh->free_pages_of_region(0);
  Bytes garbled = state.regions[0];
  garbled[garbled.size() - 1] ^= 0x01;  // a spare bit of the last bitmap
  // Describes 300 free pages where the file has 257. This one may be loaded; the variant below,
  // with page 299 in use, may not, as that page would lie outside the file.
  Bytes too_big = bytes_of_string(BuddyAllocator(300, 1u << 20).to_vec());
  Bytes in_use_beyond = [] {
    BuddyAllocator a(300, 1u << 20);
    a.record_alloc_inner(299, 0);
    return bytes_of_string(a.to_vec());
  }();
  struct Case {
    const char* name;
    std::vector<Bytes> regions;
    Bytes tracker;
  };
  const Case cases[] = {
      {"no regions", {}, state.tracker},
      {"garbled region", {garbled}, state.tracker},
      {"garbled tracker", state.regions, Bytes(state.tracker.begin(), state.tracker.end() - 3)},
      {"extra region in use", {state.regions[0], in_use_beyond}, state.tracker},
      {"larger region with pages in use past the layout", {in_use_beyond}, state.tracker},
  };
  for (const auto& c : cases) {
    std::vector<std::span<const uint8_t>> spans(c.regions.begin(), c.regions.end());
    EXPECT_FALSE(fresh->load_allocator_records(spans, c.tracker)) << c.name;
    // A refused load must not leave half of the records applied, not even when the first region's
    // record was good, as in the extra-region case.
    EXPECT_EQ(fresh->free_pages_of_region(0), free_before) << c.name;
  }
  // A larger saved region whose extra pages are free (the commit trimmed
  // after saving) fits.
  std::vector<std::span<const uint8_t>> spans{std::span<const uint8_t>(too_big)};
  EXPECT_TRUE(fresh->load_allocator_records(spans, state.tracker));
  // The 43 pages past the layout were dropped, not counted as free.
  EXPECT_EQ(fresh->free_pages_of_region(0), 257u);
}

// Readers fetch committed pages while the writer allocates, grows the file
// and commits; every reader sees each committed page's own bytes.
TEST(PageManager, ReadersRunBesideTheWriter) {
  using testing::CrashBackend;
  using testing::MemoryDisk;
  auto disk = std::make_shared<MemoryDisk>();
  auto tm = *TransactionalMemory::create(std::make_unique<CrashBackend>(disk), true, P, std::nullopt,
                                         64 * P);
  auto tracker = PageTrackerPolicy::ignore();
  std::vector<PageNumber> committed;
  auto write_page = [&](uint8_t fill) {
    auto page = *tm->allocate(P, tracker);
    std::fill(page.memory_mut().begin(), page.memory_mut().end(), fill);
    return page.get_page_number();
  };
  // Page i is filled with the byte i, so a reader can tell from the content alone whether it got
  // the right page. The vector is complete before the readers start and stays unchanged, so they
  // share it without a lock.
  for (int i = 0; i < 16; ++i) committed.push_back(write_page(uint8_t(i)));
  ASSERT_TRUE(tm->commit(std::nullopt, std::nullopt, 1, false, TrimPolicy::Off).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      size_t i = size_t(t);
      while (!stop.load()) {
        PageNumber p = committed[i % committed.size()];
        auto page = tm->get_page(p, CacheHint::CommittedOnly);
        // Checks both ends of the page, which catches a page that is partly another one's bytes.
        if (!page || page->memory()[0] != uint8_t(i % committed.size()) ||
            page->memory()[P - 1] != uint8_t(i % committed.size()))
          errors.fetch_add(1);
        ++i;
      }
    });
  }
  // The writer fills the file past its first size, committing as it goes.
  for (uint64_t tx = 2; tx < 40; ++tx) {
    for (int i = 0; i < 20; ++i) write_page(0xee);
    ASSERT_TRUE(tm->commit(std::nullopt, std::nullopt, tx, false, TrimPolicy::Off).has_value());
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(tm->layout().trailing_region()->num_pages(), 257u);
}

// A commit interrupted by a power loss: the reopened file holds either the
// previous commit or the new one, never a mix. With two-phase commit a crash
// before the first sync completes always leaves the previous commit.
TEST(PageManager, CrashDuringTwoPhaseCommitKeepsOneWholeCommit) {
  using testing::CrashBackend;
  using testing::MemoryDisk;
  // The number of syncs that still succeed before one fails: 0 stops the commit at its first sync,
  // 1 at the second, after the new slot is durable.
  for (size_t failing_sync : {0u, 1u}) {
    for (uint64_t seed = 0; seed < 40; ++seed) {
      auto disk = std::make_shared<MemoryDisk>();
      auto tm = *TransactionalMemory::create(std::make_unique<CrashBackend>(disk), true, P,
                                             std::nullopt, 1 << 20);
      ASSERT_TRUE(tm->begin_writable().has_value());
      auto tracker = PageTrackerPolicy::ignore();
      auto write_page = [&](uint8_t fill) {
        // Two pages per block, so a block written by halves would show up in the byte check at the
        // end.
        auto page = *tm->allocate(2 * P, tracker);
        std::fill(page.memory_mut().begin(), page.memory_mut().end(), fill);
        return BtreeHeader{page.get_page_number(), fill, fill};
      };
      auto a = write_page(0xa1);
      ASSERT_TRUE(tm->commit(a, std::nullopt, 1, true, TrimPolicy::Off).has_value());
      auto b = write_page(0xb2);
      // Set after the first commit has finished, so the count covers the syncs of the second
      // commit alone.
      disk->fail_on(MemoryDisk::Op::Sync, IoError::from_errno(EIO), failing_sync);
      auto r = tm->commit(b, std::nullopt, 2, true, TrimPolicy::Off);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(tm->needs_recovery());

      std::vector<uint8_t> image;
      // Seed 0 takes what was synced, seed 1 everything written so far, and the others a random
      // image in between.
      if (seed == 0) {
        image = disk->durable_image();
      } else if (seed == 1) {
        image = disk->current_image();
      } else {
        image = disk->random_crash_image(seed);
      }
      // Opens a copy on a new disk, on which no failure is set, and without leave to initialize,
      // so an image that lost its signature would be refused.
      auto reopened = TransactionalMemory::create(
          std::make_unique<CrashBackend>(std::make_shared<MemoryDisk>(image)), false, P,
          std::nullopt, 1 << 20);
      ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
      auto& tm2 = *reopened;
      EXPECT_TRUE(tm2->needs_recovery());
      uint64_t id = *tm2->get_last_durable_transaction_id();
      if (failing_sync == 0) {
        // The switch to the new slot waits for the first sync. When that fails, no image can name
        // the new commit.
        EXPECT_EQ(id, 1u) << "seed " << seed;
      } else if (seed < 2) {
        // Nothing of the flip survived, or all of it did.
        EXPECT_EQ(id, seed + 1);
      } else {
        EXPECT_TRUE(id == 1 || id == 2) << "seed " << seed;
      }
      auto root = tm2->get_data_root();
      ASSERT_TRUE(root.has_value());
      // The id, the root and the page bytes must come from the same commit; a mix of the two would
      // fail here or in the loop below.
      EXPECT_EQ(*root, id == 1 ? a : b);
      auto page = tm2->get_page(root->root);
      ASSERT_TRUE(page.has_value());
      uint8_t fill = id == 1 ? 0xa1 : 0xb2;
      for (uint8_t byte : page->memory()) ASSERT_EQ(byte, fill) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace zelk
