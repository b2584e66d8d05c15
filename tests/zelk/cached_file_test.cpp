#include "zelk/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/crash_backend.h"

namespace zelk {
namespace {

using testing::CrashBackend;
using testing::MemoryDisk;
using Op = MemoryDisk::Op;

constexpr uint64_t kPage = 4096;

std::vector<uint8_t> image_of_pages(size_t n) {
  std::vector<uint8_t> image(n * kPage);
  for (size_t p = 0; p < n; ++p) std::fill_n(image.begin() + p * kPage, kPage, uint8_t(p + 1));
  return image;
}

struct Fixture {
  explicit Fixture(uint64_t budget, size_t pages = 8)
      : disk(std::make_shared<MemoryDisk>(image_of_pages(pages))),
        file(std::make_unique<CrashBackend>(disk), kPage, budget) {}
  std::shared_ptr<MemoryDisk> disk;
  PagedCachedFile file;
};

// A file with a budget of 8 pages over `pages` pages of a memory disk,
// reached through a backend of type B that the test watches.
template <class B>
struct Watched {
  explicit Watched(size_t pages)
      : disk(std::make_shared<MemoryDisk>(image_of_pages(pages))),
        owned(std::make_unique<B>(disk)),
        backend(*owned),
        file(std::move(owned), kPage, 8 * kPage) {}
  std::shared_ptr<MemoryDisk> disk;
  std::unique_ptr<B> owned;  // until the file takes it
  B& backend;
  PagedCachedFile file;
};

// Writes pages first..last, each with base + its number in its first byte.
void write_marked(PagedCachedFile& file, uint64_t first, uint64_t last, uint8_t base) {
  for (uint64_t page = first; page <= last; ++page) {
    auto p = file.write(page * kPage, kPage, true);
    ASSERT_TRUE(p.has_value());
    p->mem()[0] = uint8_t(base + page);
  }
}

TEST(PagedCachedFile, ZeroBudgetLeavesReadsUncached) {
  Fixture f(0);
  auto a = f.file.read(kPage, kPage, CacheHint::CommittedOnly);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((**a)[0], 2);
  EXPECT_EQ(f.file.read_cache_bytes(), 0u);
  ASSERT_TRUE(f.file.read(kPage, kPage, CacheHint::CommittedOnly).has_value());
  EXPECT_EQ(f.disk->count(Op::Read), 2u);
}

TEST(PagedCachedFile, ZeroBudgetWritesOutBufferedPagesFirst) {
  Fixture f(0);
  { auto p = f.file.write(kPage, kPage, true); ASSERT_TRUE(p.has_value()); p->mem()[0] = 0xaa; }
  EXPECT_EQ(f.disk->count(Op::Write), 0u);
  { auto p = f.file.write(2 * kPage, kPage, true); ASSERT_TRUE(p.has_value()); }
  EXPECT_EQ(f.disk->count(Op::Write), 1u);
  EXPECT_EQ(f.disk->current_image()[kPage], 0xaa);
}

// The header page names a commit: it reaches the file only with a flush,
// however small the budget.
TEST(PagedCachedFile, HeaderPageIsNeverWrittenEarly) {
  Fixture f(0);
  { auto p = f.file.write(0, kPage, true); ASSERT_TRUE(p.has_value()); p->mem()[0] = 0xbb; }
  for (uint64_t page = 1; page < 4; ++page) {
    auto p = f.file.write(page * kPage, kPage, true);
    ASSERT_TRUE(p.has_value());
  }
  EXPECT_EQ(f.disk->current_image()[0], 1);  // the old header
  ASSERT_TRUE(f.file.flush().has_value());
  EXPECT_EQ(f.disk->durable_image()[0], 0xbb);
}

TEST(PagedCachedFile, DirtyPagesFillTheBudgetThenTheColdestGoOut) {
  Fixture f(2 * kPage);
  { auto p = f.file.write(kPage, kPage, true); ASSERT_TRUE(p.has_value()); p->mem()[0] = 0x11; }
  { auto p = f.file.write(2 * kPage, kPage, true); ASSERT_TRUE(p.has_value()); }
  EXPECT_EQ(f.disk->count(Op::Write), 0u);  // two dirty pages fit the budget
  { auto p = f.file.write(2 * kPage, kPage, false); ASSERT_TRUE(p.has_value()); }  // page 2 is warm
  { auto p = f.file.write(3 * kPage, kPage, true); ASSERT_TRUE(p.has_value()); }
  EXPECT_EQ(f.disk->count(Op::Write), 1u);  // the coldest page went out
  EXPECT_EQ(f.disk->current_image()[kPage], 0x11);
  EXPECT_EQ(f.file.write_buffer_bytes(), 2 * kPage);

  // A page still handed out is never written early.
  Fixture g(kPage);
  auto held = g.file.write(kPage, kPage, true);
  ASSERT_TRUE(held.has_value());
  { auto p = g.file.write(2 * kPage, kPage, true); ASSERT_TRUE(p.has_value()); }
  EXPECT_EQ(g.disk->count(Op::Write), 0u);
}

// Early write-out over a large buffer: cold runs of neighbouring pages go
// out in file order as one write each, and every page reads back right.
TEST(PagedCachedFile, EarlyWriteOutJoinsNeighbouringColdPages) {
  constexpr size_t kPages = 64;
  Fixture f(16 * kPage, kPages);
  for (uint64_t p = 0; p < 32; ++p) {
    auto w = f.file.write(p * kPage, kPage, true);
    ASSERT_TRUE(w.has_value());
    std::fill(w->mem().begin(), w->mem().end(), uint8_t(0x80 + p));
  }
  EXPECT_LE(f.file.write_buffer_bytes(), 16 * kPage);
  // Pages were written in increasing order, so each write-out was one run.
  EXPECT_LE(f.disk->count(Op::Write), 4u);
  for (uint64_t p = 0; p < 32; ++p) {
    auto r = f.file.read(p * kPage, kPage, CacheHint::CheckWriteBuffer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((**r)[0], uint8_t(0x80 + p));
    EXPECT_EQ((**r)[kPage - 1], uint8_t(0x80 + p));
  }
  ASSERT_TRUE(f.file.flush().has_value());
  auto image = f.disk->durable_image();
  for (uint64_t p = 0; p < 32; ++p) EXPECT_EQ(image[p * kPage + 7], uint8_t(0x80 + p));
}

TEST(PagedCachedFile, WriteTakesCachedPageAndHintsChooseWhatReadsSee) {
  Fixture f(64 * kPage);
  auto before = f.file.read(2 * kPage, kPage, CacheHint::CommittedOnly);
  ASSERT_TRUE(before.has_value());
  size_t reads = f.disk->count(Op::Read);
  {
    auto p = f.file.write(2 * kPage, kPage, false);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(f.disk->count(Op::Read), reads);  // moved from the read cache
    EXPECT_EQ(p->mem()[0], 3);
    p->mem()[0] = 0x77;
  }
  // The reader's old buffer is never changed under it.
  EXPECT_EQ((**before)[0], 3);
  auto own = f.file.read(2 * kPage, kPage, CacheHint::CheckWriteBuffer);
  EXPECT_EQ((**own)[0], 0x77);
  auto committed = f.file.read(2 * kPage, kPage, CacheHint::CommittedOnly);
  EXPECT_EQ((**committed)[0], 3);
}

TEST(PagedCachedFile, OverwriteOfBufferedPageKeepsItsContent) {
  Fixture f(64 * kPage);
  { auto p = f.file.write(0, kPage, true); p->mem()[5] = 9; }
  auto again = f.file.write(0, kPage, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mem()[5], 9);
}

TEST(PagedCachedFile, OverwriteStartsAsZerosWithoutReading) {
  Fixture f(64 * kPage);
  auto p = f.file.write(3 * kPage, kPage, true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mem()[0], 0);
  EXPECT_EQ(f.disk->count(Op::Read), 0u);
}

TEST(PagedCachedFile, FlushEmptiesBufferAndServesFromReadCache) {
  Fixture f(64 * kPage);
  { auto p = f.file.write(kPage, kPage, false); p->mem()[1] = 0x42; }
  ASSERT_TRUE(f.file.flush().has_value());
  EXPECT_EQ(f.file.write_buffer_bytes(), 0u);
  EXPECT_EQ(f.disk->pending_count(), 0u);
  EXPECT_EQ(f.disk->durable_image()[kPage + 1], 0x42);
  size_t reads = f.disk->count(Op::Read);
  auto r = f.file.read(kPage, kPage, CacheHint::CommittedOnly);
  EXPECT_EQ((**r)[1], 0x42);
  EXPECT_EQ(f.disk->count(Op::Read), reads);
}

TEST(PagedCachedFile, CancelledWriteIsNeverWritten) {
  Fixture f(64 * kPage);
  { auto p = f.file.write(0, kPage, true); p->mem()[0] = 0xcc; }
  f.file.cancel_pending_write(0);
  f.file.cancel_pending_write(5 * kPage);  // not buffered: nothing happens
  EXPECT_EQ(f.file.write_buffer_bytes(), 0u);
  ASSERT_TRUE(f.file.flush().has_value());
  EXPECT_EQ(f.disk->count(Op::Write), 0u);
}

TEST(PagedCachedFile, FailureIsStickyThenClosed) {
  Fixture f(64 * kPage);
  ASSERT_TRUE(f.file.read(0, kPage, CacheHint::CommittedOnly).has_value());
  f.disk->fail_on(Op::Read);
  auto failed = f.file.read(kPage, kPage, CacheHint::CommittedOnly);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Io);

  size_t reads = f.disk->count(Op::Read);
  // Cached pages are still served; everything needing the file is refused
  // without touching it.
  EXPECT_TRUE(f.file.read(0, kPage, CacheHint::CommittedOnly).has_value());
  auto again = f.file.read(2 * kPage, kPage, CacheHint::CommittedOnly);
  EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.file.flush().error().kind(), StorageError::Kind::PreviousIo);
  { auto p = f.file.write(6 * kPage, kPage, true); ASSERT_TRUE(p.has_value()); }
  EXPECT_EQ(f.file.flush().error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.file.raw_file_len().error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.disk->count(Op::Read), reads);
  EXPECT_EQ(f.disk->count(Op::Write), 0u);

  f.file.cancel_pending_write(6 * kPage);
  EXPECT_TRUE(f.file.close().has_value());
  EXPECT_EQ(f.file.read(3 * kPage, kPage, CacheHint::CommittedOnly).error().kind(),
            StorageError::Kind::DatabaseClosed);
}

TEST(PagedCachedFile, FailedEarlyWriteKeepsThePageBuffered) {
  Fixture f(kPage);
  { auto p = f.file.write(kPage, kPage, true); p->mem()[0] = 0x5a; }
  f.disk->fail_on(Op::Write);
  auto second = f.file.write(2 * kPage, kPage, true);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), StorageError::Kind::Io);
  // The dirty page is still there for reads of the write transaction.
  auto r = f.file.read(kPage, kPage, CacheHint::CheckWriteBuffer);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((**r)[0], 0x5a);
  EXPECT_EQ(f.file.write_buffer_bytes(), kPage);
}

// A backend that hands every call on to a crash backend over the disk;
// tests override the calls they watch.
class ForwardingBackend : public StorageBackend {
 public:
  explicit ForwardingBackend(std::shared_ptr<MemoryDisk> disk) : inner_(std::move(disk)) {}
  IoResult<uint64_t> len() override { return inner_.len(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override { return inner_.read(offset, out); }
  IoResult<void> set_len(uint64_t length) override { return inner_.set_len(length); }
  IoResult<void> sync_data() override { return inner_.sync_data(); }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_.write(offset, data);
  }
  IoResult<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
    return inner_.write_vectored(offset, parts);
  }
  IoResult<void> close() override { return inner_.close(); }
  std::string debug_string() const override { return "ForwardingBackend"; }

 private:
  CrashBackend inner_;
};

// A backend whose writes wait at a gate until the test opens it.
class GatedBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    wait_at_gate();
    return ForwardingBackend::write(offset, data);
  }
  IoResult<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
    wait_at_gate();
    return ForwardingBackend::write_vectored(offset, parts);
  }

  std::atomic<int> waiting{0};
  std::atomic<bool> open{false};

 private:
  void wait_at_gate() {
    ++waiting;
    while (!open.load()) std::this_thread::yield();
  }
};

// An early write-out writes the file without holding the write buffer:
// meanwhile other threads read the pages being written, take one of them
// for changing and add pages over the budget (without waiting for the
// write-out). A page changed meanwhile stays buffered with its new bytes;
// the others leave the buffer once they are on file.
TEST(PagedCachedFile, EarlyWriteOutLetsOtherThreadsGoOn) {
  Watched<GatedBackend> w(16);
  auto& [disk, owned, gate, file] = w;
  ASSERT_NO_FATAL_FAILURE(write_marked(file, 1, 8, 0x10));
  // The ninth page is over the budget: the coldest quarter, pages 1 and 2,
  // goes out, and the writer waits at the gate.
  std::jthread writer([&] {
    auto p = file.write(9 * kPage, kPage, true);
    ASSERT_TRUE(p.has_value());
    p->mem()[0] = 0x19;
  });
  while (gate.waiting.load() == 0) std::this_thread::yield();

  auto seen = file.read(2 * kPage, kPage, CacheHint::CheckWriteBuffer);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((**seen)[0], 0x12);
  {
    auto p = file.write(kPage, kPage, false);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->mem()[0], 0x11);
    p->mem()[0] = 0x21;
  }
  {
    auto p = file.write(10 * kPage, kPage, true);  // over the budget: no second write-out
    ASSERT_TRUE(p.has_value());
    p->mem()[0] = 0x1a;
  }
  EXPECT_EQ(gate.waiting.load(), 1);
  gate.open = true;
  writer.join();

  // Both went to the file; page 2 left the buffer, page 1 kept its change.
  EXPECT_EQ(disk->current_image()[kPage], 0x11);
  EXPECT_EQ(disk->current_image()[2 * kPage], 0x12);
  EXPECT_EQ(file.write_buffer_bytes(), 9 * kPage);
  for (uint64_t page = 1; page <= 10; ++page) {
    auto r = file.read(page * kPage, kPage, CacheHint::CheckWriteBuffer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((**r)[0], page == 1 ? 0x21 : 0x10 + page) << "page " << page;
  }
  ASSERT_TRUE(file.flush().has_value());
  auto image = disk->durable_image();
  for (uint64_t page = 1; page <= 10; ++page)
    EXPECT_EQ(image[page * kPage], page == 1 ? 0x21 : 0x10 + page) << "page " << page;
}

// Other threads go on over the budget during a write-out only up to four
// times the budget; beyond that a writer waits for the running write-out and then
// writes out itself, so a fast writer over a slow disk cannot pile up dirty
// pages without bound. Nothing is lost on the way.
TEST(PagedCachedFile, WritersOverFourTimesTheBudgetWaitForTheWriteOut) {
  Watched<GatedBackend> w(60);
  auto& [disk, owned, gate, file] = w;
  ASSERT_NO_FATAL_FAILURE(write_marked(file, 1, 8, 0x10));
  std::jthread first([&] {
    auto p = file.write(9 * kPage, kPage, true);  // starts a write-out that waits at the gate
    ASSERT_TRUE(p.has_value());
    p->mem()[0] = 0x19;
  });
  while (gate.waiting.load() == 0) std::this_thread::yield();

  std::atomic<bool> second_done{false};
  std::jthread second([&] {
    write_marked(file, 10, 50, 0x10);
    second_done = true;
  });
  while (!second_done.load() && file.writers_waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(second_done.load());
  EXPECT_EQ(file.writers_waiting(), 1u);
  EXPECT_LE(file.write_buffer_bytes(), 32 * kPage);
  gate.open = true;
  first.join();
  second.join();
  EXPECT_LE(file.write_buffer_bytes(), 32 * kPage);

  for (uint64_t page = 1; page <= 50; ++page) {
    auto r = file.read(page * kPage, kPage, CacheHint::CheckWriteBuffer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((**r)[0], 0x10 + page) << "page " << page;
  }
  ASSERT_TRUE(file.flush().has_value());
  auto image = disk->durable_image();
  for (uint64_t page = 1; page <= 50; ++page) EXPECT_EQ(image[page * kPage], 0x10 + page) << "page " << page;
}

// A backend that notes, in order, the ranges written and the ranges
// whose writeback was started.
class WritebackBackend final : public ForwardingBackend {
 public:
  struct Event {
    bool writeback;
    uint64_t offset, length;
    bool operator==(const Event&) const = default;
  };
  using ForwardingBackend::ForwardingBackend;
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    events.push_back({false, offset, data.size()});
    return ForwardingBackend::write(offset, data);
  }
  IoResult<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
    uint64_t length = 0;
    for (const auto& part : parts) length += part.size();
    events.push_back({false, offset, length});
    return ForwardingBackend::write_vectored(offset, parts);
  }
  void start_writeback(uint64_t offset, uint64_t length) override { events.push_back({true, offset, length}); }

  std::vector<Event> events;
};

// Each early write-out sends what it wrote on to the device at once, run
// by run, right after writing it; the commit's flush leaves its pages to
// the sync that follows. Nothing is durable before that sync.
TEST(PagedCachedFile, EarlyWriteOutStartsWritebackOfWhatItWrote) {
  Watched<WritebackBackend> w(40);
  ASSERT_NO_FATAL_FAILURE(write_marked(w.file, 1, 32, 0x40));
  const auto& events = w.backend.events;
  size_t hints = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (!e.writeback) continue;
    ++hints;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(events[i - 1], (WritebackBackend::Event{false, e.offset, e.length}));
  }
  EXPECT_GT(hints, 0u);
  EXPECT_EQ(w.disk->durable_image()[kPage], 2);  // the page as it was

  const size_t before_flush = events.size();
  ASSERT_TRUE(w.file.flush().has_value());
  for (size_t i = before_flush; i < events.size(); ++i) EXPECT_FALSE(events[i].writeback);
  auto image = w.disk->durable_image();
  for (uint64_t page = 1; page <= 32; ++page) EXPECT_EQ(image[page * kPage], uint8_t(0x40 + page)) << "page " << page;
}

TEST(PagedCachedFile, FailedSyncIsSticky) {
  Fixture f(64 * kPage);
  { auto p = f.file.write(0, kPage, true); }
  f.disk->fail_on(Op::Sync);
  EXPECT_EQ(f.file.flush().error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(f.file.flush().error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(f.disk->count(Op::Sync), 1u);
}

TEST(PagedCachedFile, ResizeEmptiesReadCache) {
  Fixture f(64 * kPage);
  ASSERT_TRUE(f.file.read(0, kPage, CacheHint::CommittedOnly).has_value());
  ASSERT_TRUE(f.file.resize(16 * kPage).has_value());
  EXPECT_EQ(f.file.read_cache_bytes(), 0u);
  EXPECT_EQ(*f.file.raw_file_len(), 16 * kPage);
}

TEST(PagedCachedFile, BudgetBoundsReadCache) {
  Fixture f(4 * kPage, 32);
  for (uint64_t p = 0; p < 32; ++p)
    ASSERT_TRUE(f.file.read(p * kPage, kPage, CacheHint::CommittedOnly).has_value());
  EXPECT_LE(f.file.read_cache_bytes(), 4 * kPage + kPage);
}

// A mapped page that passed its checks is vouched for only by what it was
// checked as: its place, page number, the checksum its parent records and
// the tree's widths. Any one of them different (a page written anew, a
// damaged pointer leading to another checked page, a page read as another
// tree's) is a different fingerprint, which the table does not hold.
TEST(PagedCachedFile, CheckedViewsAreRememberedByEverythingChecked) {
  struct Fields {
    const char* what;
    uint64_t offset, page;
    Checksum expected;
    std::optional<size_t> key_width, value_width;
  };
  const Checksum sum = (Checksum(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
  const Fields base{"base", 8 * kPage, 8, sum, 4, std::nullopt};
  const std::vector<Fields> others{
      {"offset", 9 * kPage, 8, sum, 4, std::nullopt},
      {"page", 8 * kPage, 9, sum, 4, std::nullopt},
      {"checksum low bit", 8 * kPage, 8, sum ^ 1, 4, std::nullopt},
      {"checksum high bit", 8 * kPage, 8, sum ^ (Checksum(1) << 127), 4, std::nullopt},
      {"checksum halves swapped", 8 * kPage, 8, (sum << 64) | (sum >> 64), 4, std::nullopt},
      {"key width", 8 * kPage, 8, sum, 8, std::nullopt},
      {"variable keys", 8 * kPage, 8, sum, std::nullopt, std::nullopt},
      {"value width", 8 * kPage, 8, sum, 4, 0},
      {"widths swapped", 8 * kPage, 8, sum, std::nullopt, 4},
  };
  auto fingerprint = [](const Fields& f) {
    return PagedCachedFile::view_fingerprint(f.offset, f.page, f.expected, f.key_width, f.value_width);
  };
  Fixture f(0);
  const uint64_t checked = fingerprint(base);
  EXPECT_NE(checked, 0u);
  EXPECT_EQ(fingerprint(base), checked);
  EXPECT_FALSE(f.file.view_checked(checked));
  f.file.note_view_checked(checked);
  EXPECT_TRUE(f.file.view_checked(checked));
  for (const Fields& other : others) {
    EXPECT_NE(fingerprint(other), checked) << other.what;
    EXPECT_FALSE(f.file.view_checked(fingerprint(other))) << other.what;
  }
}

// What survives a power loss: pages only flushed (not synced) may or may not
// be there; after flush() they are durable.
TEST(PagedCachedFile, OnlySyncedPagesAreDurable) {
  Fixture f(64 * kPage);
  { auto p = f.file.write(kPage, kPage, true); p->mem()[0] = 0xd1; }
  ASSERT_TRUE(f.file.flush_write_buffer().has_value());
  EXPECT_EQ(f.disk->current_image()[kPage], 0xd1);
  EXPECT_EQ(f.disk->crash_image({})[kPage], 2);      // lost
  EXPECT_EQ(f.disk->crash_image({true})[kPage], 0xd1);  // or kept
  auto torn = f.disk->crash_image({}, MemoryDisk::Torn{0, 512});
  EXPECT_EQ(torn[kPage], 0xd1);
  EXPECT_EQ(torn[kPage + 1], 0);    // the new (zeroed) page up to the tear
  EXPECT_EQ(torn[kPage + 512], 2);  // the old bytes after it
  ASSERT_TRUE(f.file.flush().has_value());
  EXPECT_EQ(f.disk->crash_image({})[kPage], 0xd1);
}

// Several readers and one writer at once; run under ThreadSanitizer too.
TEST(PagedCachedFile, ConcurrentReadersAndOneWriter) {
  constexpr size_t kPages = 64;
  Fixture f(16 * kPage, kPages);
  std::atomic<bool> stop{false};
  std::atomic<size_t> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      uint64_t x = 12345 + t;
      while (!stop.load()) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t page = (x >> 33) % (kPages / 2);  // committed pages only
        auto r = f.file.read(page * kPage, kPage, CacheHint::CommittedOnly);
        if (!r || (**r)[0] != uint8_t(page + 1) || (**r)[kPage - 1] != uint8_t(page + 1)) ++bad;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    uint64_t page = kPages / 2 + round % (kPages / 2);  // the writer's own pages
    {
      auto p = f.file.write(page * kPage, kPage, false);
      ASSERT_TRUE(p.has_value());
      std::fill(p->mem().begin(), p->mem().end(), uint8_t(round));
    }
    auto own = f.file.read(page * kPage, kPage, CacheHint::CheckWriteBuffer);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ((**own)[100], uint8_t(round));
    if (round % 10 == 9) {
      ASSERT_TRUE(f.file.flush().has_value());
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
}  // namespace zelk
