/*
 * Checks the in-memory disk behind the power-loss tests: changes since the last sync stay pending,
 * and a crash image is the synced bytes plus whichever pending changes are kept. Each test builds
 * its own disk, so no state passes between them.
 */
#include "support/crash_backend.h"

#include <gtest/gtest.h>

#include <set>

namespace zelk {
namespace {

using testing::MemoryDisk;

std::vector<uint8_t> filled(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

TEST(CrashBackend, SyncedImageIsKeptApartFromUnsyncedWrites) {
  MemoryDisk disk;
  ASSERT_TRUE(disk.write(0, filled(1024, 1)).has_value());
  ASSERT_TRUE(disk.sync_data().has_value());
  ASSERT_TRUE(disk.write(512, filled(1024, 2)).has_value());
  ASSERT_TRUE(disk.set_len(4096).has_value());

  EXPECT_EQ(disk.durable_image(), filled(1024, 1));
  EXPECT_EQ(disk.current_image().size(), 4096u);
  EXPECT_EQ(disk.current_image()[600], 2);
  // The write and the length change each count as one; the sync already took the first write off
  // the list.
  EXPECT_EQ(disk.pending_count(), 2u);

  // None, all, and a subset of the unsynced changes.
  EXPECT_EQ(disk.crash_image({}), filled(1024, 1));
  EXPECT_EQ(disk.crash_image({true, true}), disk.current_image());
  // Flags follow call order: the write of 2s is dropped and the growth kept, so byte 600 still
  // holds the synced 1.
  auto only_len = disk.crash_image({false, true});
  EXPECT_EQ(only_len.size(), 4096u);
  EXPECT_EQ(only_len[600], 1);
}

TEST(CrashBackend, TornWriteKeepsWholeSectorsOnly) {
  MemoryDisk disk(filled(2048, 0));
  ASSERT_TRUE(disk.sync_data().has_value());
  ASSERT_TRUE(disk.write(0, filled(2048, 7)).has_value());
  // Change 0 survives only in its first 1024 bytes, two 512-byte sectors, though the keep list is
  // empty.
  auto torn = disk.crash_image({}, MemoryDisk::Torn{0, 1024});
  EXPECT_EQ(torn[1023], 7);
  EXPECT_EQ(torn[1024], 0);

  std::set<std::vector<uint8_t>> seen;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    auto image = disk.random_crash_image(seed);
    ASSERT_EQ(image.size(), 2048u);
    // Every random image is a sector-wise prefix of the write.
    size_t k = 0;
    while (k < image.size() && image[k] == 7) ++k;
    EXPECT_EQ(k % 512, 0u);
    for (size_t i = k; i < image.size(); ++i) ASSERT_EQ(image[i], 0);
    seen.insert(image);
  }
  // Four sectors allow five prefixes, 0 to 2048 bytes; more than two proves some writes really
  // tear.
  EXPECT_GT(seen.size(), 2u);
}

TEST(CrashBackend, InjectedFailuresCountAndStick) {
  MemoryDisk disk(filled(100, 0));
  // The first write passes, the second fails, and the third passes because the failure is not
  // sticky.
  disk.fail_on(MemoryDisk::Op::Write, IoError::from_errno(28), /*skip=*/1);
  EXPECT_TRUE(disk.write(0, filled(1, 1)).has_value());
  auto e = disk.write(0, filled(1, 1));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, 28);
  EXPECT_TRUE(disk.write(0, filled(1, 1)).has_value());

  disk.fail_on(MemoryDisk::Op::Sync, IoError::from_errno(5), 0, /*sticky=*/true);
  EXPECT_FALSE(disk.sync_data().has_value());
  EXPECT_FALSE(disk.sync_data().has_value());
  // Failed calls are counted too.
  EXPECT_EQ(disk.count(MemoryDisk::Op::Sync), 2u);
  disk.clear_failures();
  EXPECT_TRUE(disk.sync_data().has_value());
  std::vector<uint8_t> out(10);
  // Bytes 95 to 104 run past the 100-byte end.
  EXPECT_EQ(disk.read(95, out).error().kind, IoError::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace zelk
