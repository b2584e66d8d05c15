/*
 * Exercises the file backend against real files in a temporary directory: its exclusive lock,
 * reads and writes at offsets, length changes, and views that show file bytes in place. The lock
 * function can be passed to open, which lets stubs with chosen errno values stand in for file
 * systems that behave differently. Opening creates the file when it is missing, so each test
 * starts from an empty one, and the lock is held until close or destruction.
 */
#include "zelk/tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace zelk {
namespace {

// Each test gets a directory of its own, named after the process id and the test, so test
// processes running side by side don't meet each other's lock or data.
class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zelk_fb_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a directory of the
    // same name, whose old file would break the tests that expect an empty one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

// The lock must also exclude a second open within one process, so a lock owned by the process as a
// whole would not do: it would let the second open through. After an explicit close the path can
// be opened again, even though the first object still exists.
TEST_F(FileBackendTest, SecondOpenInSameProcessFailsUntilFirstCloses) {
  auto first = FileBackend::open(path_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->lock_supported());
  auto second = FileBackend::open(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
  EXPECT_EQ(Error(second.error()).to_string(), "Database already open. Cannot acquire lock.");

  ASSERT_TRUE((*first)->close().has_value());
  EXPECT_TRUE(FileBackend::open(path_).has_value());
}

// No close call here: the destructor alone must give up the lock, or a backend dropped on an error
// path would keep the file locked for the rest of the process.
TEST_F(FileBackendTest, LockEndsWhenBackendIsDropped) {
  { auto first = FileBackend::open(path_); ASSERT_TRUE(first.has_value()); }
  EXPECT_TRUE(FileBackend::open(path_).has_value());
}

// A child started with exec would otherwise inherit the descriptor, and with it could keep the
// file and its lock in use after this process has closed them.
TEST_F(FileBackendTest, DescriptorIsCloseOnExec) {
  auto b = FileBackend::open(path_);
  ASSERT_TRUE(b.has_value());
  int flags = ::fcntl((*b)->fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// Counts calls to the two stubs below. They are plain functions, because open takes a function
// pointer, so the count has to live outside them and be reset for each round.
int lock_calls = 0;
int unsupported_lock(int, int) {
  ++lock_calls;
  errno = EOPNOTSUPP;
  return -1;
}
int nosys_lock(int, int) {
  ++lock_calls;
  errno = ENOSYS;
  return -1;
}
int failing_lock(int, int) {
  errno = EBADF;
  return -1;
}

// Both errno values mean that locking is not available, as opposed to the lock being held
// elsewhere, so the open goes ahead and records that it holds no lock.
TEST_F(FileBackendTest, FileSystemWithoutLocksOpensUnlocked) {
  for (auto fn : {&unsupported_lock, &nosys_lock}) {
    lock_calls = 0;
    auto b = FileBackend::open(path_, fn);
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE((*b)->lock_supported());
    EXPECT_TRUE((*b)->close().has_value());
    EXPECT_EQ(lock_calls, 1);  // close made no lock call
  }
}

// An errno that says neither "held by another" nor "not supported" must fail the open with that
// errno kept. Going on unlocked would hide a real failure.
TEST_F(FileBackendTest, OtherLockErrorIsIo) {
  auto b = FileBackend::open(path_, &failing_lock);
  ASSERT_FALSE(b.has_value());
  ASSERT_EQ(b.error().kind(), DatabaseError::Kind::Storage);
  EXPECT_EQ(b.error().storage().kind(), StorageError::Kind::Io);
  EXPECT_EQ(b.error().storage().os_error(), EBADF);
}

TEST_F(FileBackendTest, ReadsWritesLengthsAndEdges) {
  auto opened = FileBackend::open(path_);
  ASSERT_TRUE(opened.has_value());
  FileBackend& b = **opened;
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(b.write(0, data).has_value());
  EXPECT_EQ(*b.len(), 8u);

  // Ten bytes from four before the end: early end of file.
  std::vector<uint8_t> out(10);
  // The file is 8 bytes long, so a read at 4 finds 4 of the 10 bytes asked for. A short read is an
  // error, not a partial success.
  auto r = b.read(4, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(StorageError::io(r.error().code, r.error().message).to_string(),
            "I/O error: failed to fill whole buffer");

  // Extension reads as zeros.
  ASSERT_TRUE(b.set_len(4096).has_value());
  EXPECT_EQ(*b.len(), 4096u);
  // Filled with 0xff beforehand, so the zeros compared below must have been written by the read.
  std::vector<uint8_t> tail(16, 0xff);
  ASSERT_TRUE(b.read(4000, tail).has_value());
  EXPECT_EQ(tail, std::vector<uint8_t>(16, 0));
  std::vector<uint8_t> head(8);
  ASSERT_TRUE(b.read(0, head).has_value());
  EXPECT_EQ(head, data);

  // Zero-length reads and writes succeed anywhere, even past the end.
  EXPECT_TRUE(b.read(1 << 30, std::span<uint8_t>()).has_value());
  EXPECT_TRUE(b.write(1 << 30, std::span<const uint8_t>()).has_value());
  EXPECT_EQ(*b.len(), 4096u);
  EXPECT_TRUE(b.sync_data().has_value());
  EXPECT_NE(b.debug_string().find("FileBackend { lock_supported: true, file: "), std::string::npos);
}

// Views show the file's bytes in place, later writes included, and never
// reach past the file's end: a cut shortens them at once, growth extends
// them again.
TEST_F(FileBackendTest, ViewsFollowTheFilesBytesAndLength) {
  auto opened = FileBackend::open(path_);
  ASSERT_TRUE(opened.has_value());
  FileBackend& b = **opened;
  EXPECT_FALSE(b.view(0, 1).has_value());  // empty file
  std::vector<uint8_t> bytes(64 << 10);
  // i * 7 alone repeats every 256 bytes and would make all pages equal. Adding the page index
  // tells them apart: byte 0 is 0, while byte 61440, the start of page 15, is 15. A view of the
  // wrong page therefore fails the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 4096);
  ASSERT_TRUE(b.write(0, bytes).has_value());
  // The vector bytes mirrors the expected file contents, so each later write must be copied into
  // it before this helper is used on that range.
  auto same = [&](uint64_t offset, size_t length) {
    auto v = b.view(offset, length);
    return v.has_value() && std::equal(v->begin(), v->end(), bytes.begin() + ptrdiff_t(offset));
  };
  EXPECT_TRUE(same(0, 4096));
  EXPECT_TRUE(same(60 << 10, 4096));
  // The start lies inside the 64 KiB file but the end, 68 KiB, does not. The whole view is
  // refused, not shortened to what exists.
  EXPECT_FALSE(b.view(60 << 10, 8192).has_value());
  EXPECT_FALSE(b.view(80 << 10, 1).has_value());

  // A write under a view shows through it.
  auto held = b.view(8192, 4096);
  ASSERT_TRUE(held.has_value());
  std::vector<uint8_t> page(4096, 0xAB);
  ASSERT_TRUE(b.write(8192, page).has_value());
  std::copy(page.begin(), page.end(), bytes.begin() + 8192);
  // Byte 8292 held 0xBE from the pattern, so 0xAB can only come from the write made after the view
  // was taken.
  EXPECT_EQ((*held)[100], 0xAB);

  // At a length of 16 KiB, a view ending exactly there is still granted and one starting there is
  // refused. Touching mapped memory beyond a file's last page raises SIGBUS, so the current length
  // must decide, not the size once mapped.
  ASSERT_TRUE(b.set_len(16 << 10).has_value());
  EXPECT_TRUE(same(12 << 10, 4096));
  EXPECT_FALSE(b.view(16 << 10, 4096).has_value());
  EXPECT_FALSE(b.view(60 << 10, 4096).has_value());

  // Grown back within the first mapping, then past it.
  std::vector<uint8_t> tail(128 << 10, 0x5C);
  // 16 KiB plus 128 KiB makes 144 KiB. The checks take a page below the old 64 KiB length, the
  // last page, and the whole file as one contiguous view.
  ASSERT_TRUE(b.write(16 << 10, tail).has_value());
  bytes.resize(144 << 10);
  std::copy(tail.begin(), tail.end(), bytes.begin() + (16 << 10));
  EXPECT_TRUE(same(20 << 10, 4096));
  EXPECT_TRUE(same(140 << 10, 4096));
  EXPECT_TRUE(same(0, 144 << 10));
  EXPECT_EQ((*held)[100], 0xAB);  // an early view stays readable
}

// Opening creates a missing file but not its parent directory, so ENOENT comes back as a storage
// error.
TEST_F(FileBackendTest, OpenFailureIsIo) {
  auto b = FileBackend::open((dir_ / "missing" / "store.db").string());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().storage().os_error(), ENOENT);
}

}  // namespace
}  // namespace zelk
