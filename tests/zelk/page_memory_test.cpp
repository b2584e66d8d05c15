#include "zelk/tree_store/page_store/page_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace zelk {
namespace {

bool all_zero(const PageBytes& p) {
  return std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0; });
}

// Buffers start zeroed whatever their slot held before, copies own their
// bytes, and sizes the arena does not serve work the same from the heap.
TEST(PageMemory, BuffersStartZeroedAndCopiesAreIndependent) {
  for (size_t size : {size_t(320), size_t(4096), size_t(8192), size_t(65536), size_t(256) << 10}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::unique_ptr<PageBytes>> pages;
      for (int i = 0; i < 40; ++i) {
        pages.push_back(std::make_unique<PageBytes>(size));
        ASSERT_EQ(pages.back()->size(), size);
        ASSERT_TRUE(all_zero(*pages.back()));
        std::fill(pages.back()->begin(), pages.back()->end(), uint8_t(0xa0 + i));
      }
      PageBytes copy(*pages[7]);
      (*pages[7])[0] = 1;
      EXPECT_EQ(copy[0], uint8_t(0xa7));
      EXPECT_EQ(copy[size - 1], uint8_t(0xa7));
      for (int i = 0; i < 40; ++i) EXPECT_EQ((*pages[size_t(i)])[size - 1], uint8_t(0xa0 + i));
    }  // freed: the next round reuses the slots, dirty
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Slots of a block are reused; empty blocks stay mapped up to the kept
// number (beyond it only one per size), so the next buffers need no new
// block, and the rest go back.
TEST(PageMemory, EmptyBlocksAreKeptUpToALimit) {
  constexpr size_t kSlots = 512;  // 4 KiB slots in a 2 MiB block
  constexpr size_t kBlocks = kPageArenaKeptBlocks + kPageArenaSizes + 4;
  const PageArenaStats before = page_arena_stats();
  PageArenaStats full;
  {
    std::vector<std::unique_ptr<PageBytes>> pages;
    for (size_t i = 0; i < kBlocks * kSlots; ++i) pages.push_back(std::make_unique<PageBytes>(4096));
    full = page_arena_stats();
    EXPECT_EQ(full.slots_in_use, before.slots_in_use + kBlocks * kSlots);
    EXPECT_GE(full.blocks, kBlocks);
  }
  const PageArenaStats after = page_arena_stats();
  EXPECT_EQ(after.slots_in_use, before.slots_in_use);
  EXPECT_GE(after.empty_blocks, 1u);
  EXPECT_LE(after.empty_blocks, kPageArenaKeptBlocks + kPageArenaSizes - 1);
  EXPECT_LE(after.blocks, full.blocks - 4);
  {
    std::vector<std::unique_ptr<PageBytes>> pages;
    for (size_t i = 0; i < kSlots; ++i) {
      pages.push_back(std::make_unique<PageBytes>(4096));
      ASSERT_EQ((*pages.back())[4095], 0);  // reused slots are zeroed again
    }
    EXPECT_EQ(page_arena_stats().blocks, after.blocks);
  }
}

// Blocks emptied beyond the kept number go back to the system and are
// taken again by later buffers: what those blocks held before never shows
// through, in slots reused or never handed out.
TEST(PageMemory, BlocksGivenBackComeBackZeroed) {
  constexpr size_t kSlots = 32;  // 64 KiB slots in a 2 MiB block
  constexpr size_t kBlocks = kPageArenaKeptBlocks + kPageArenaSizes + 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<PageBytes>> pages;
    for (size_t i = 0; i < kBlocks * kSlots; ++i) {
      pages.push_back(std::make_unique<PageBytes>(size_t(64) << 10));
      ASSERT_TRUE(all_zero(*pages.back()));
      std::fill(pages.back()->begin(), pages.back()->end(), uint8_t(0xc0 + round));
    }
  }
  EXPECT_LE(page_arena_stats().empty_blocks, kPageArenaKeptBlocks + kPageArenaSizes - 1);
}

// Buffers made on one thread and freed on another are reused zeroed, and
// the slots a thread keeps at hand go back to the arena when it ends.
TEST(PageMemory, BuffersCrossThreadsAndEndedThreadsGiveTheirSlotsBack) {
  const PageArenaStats before = page_arena_stats();
  std::vector<std::unique_ptr<PageBytes>> made(1000);
  std::thread([&] {
    for (auto& p : made) {
      p = std::make_unique<PageBytes>(4096);
      std::fill(p->begin(), p->end(), uint8_t(0xee));
    }
  }).join();
  EXPECT_EQ(page_arena_stats().slots_in_use, before.slots_in_use + made.size());
  EXPECT_EQ(page_arena_stats().slots_at_hand, before.slots_at_hand);
  std::thread([&] {
    made.clear();
    std::vector<std::unique_ptr<PageBytes>> again;
    for (int i = 0; i < 300; ++i) {
      again.push_back(std::make_unique<PageBytes>(4096));
      ASSERT_TRUE(all_zero(*again.back()));
    }
    EXPECT_EQ(page_arena_stats().slots_in_use, before.slots_in_use + again.size());
  }).join();
  const PageArenaStats after = page_arena_stats();
  EXPECT_EQ(after.slots_in_use, before.slots_in_use);
  EXPECT_EQ(after.slots_at_hand, before.slots_at_hand);
}

// Threads that all need new blocks at once map them side by side (each
// with the arena's lock let go): every buffer they get is a slot of its
// own, zeroed, and the blocks go back once the buffers do.
TEST(PageMemory, ThreadsMappingBlocksAtOnceNeverShareASlot) {
  constexpr int kThreads = 8;
  constexpr size_t kPerThread = 3 * 512;  // three blocks' worth of 4 KiB slots each
  const PageArenaStats before = page_arena_stats();
  std::vector<std::vector<std::unique_ptr<PageBytes>>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kPerThread; ++i) {
          auto p = std::make_unique<PageBytes>(4096);
          EXPECT_TRUE(all_zero(*p));
          std::fill(p->begin(), p->end(), uint8_t(t + 1));
          made[size_t(t)].push_back(std::move(p));
        }
      });
    }
  }
  std::vector<const uint8_t*> slots;
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& p : made[size_t(t)]) {
      EXPECT_TRUE(std::all_of(p->begin(), p->end(), [&](uint8_t b) { return b == t + 1; }));
      slots.push_back(p->begin());
    }
  }
  std::ranges::sort(slots);
  EXPECT_EQ(std::ranges::adjacent_find(slots), slots.end());
  EXPECT_EQ(page_arena_stats().slots_in_use, before.slots_in_use + kThreads * kPerThread);
  made.clear();
  const PageArenaStats after = page_arena_stats();
  EXPECT_EQ(after.slots_in_use, before.slots_in_use);
  EXPECT_LE(after.empty_blocks, kPageArenaKeptBlocks + kPageArenaSizes - 1);
}
#endif

}  // namespace
}  // namespace zelk
