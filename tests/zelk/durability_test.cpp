// The number and order of fdatasync calls, observed from outside with
// strace: one per normal commit, two per two-phase commit. The test runs
// this binary again under strace with a child test that brackets each
// commit with fdatasync(-1) markers (they fail with EBADF and only show up
// in the trace).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store_test_util.h"

namespace zelk {
namespace {

void marker() { (void)::fdatasync(-1); }

TEST(DurabilityChild, CommitsBetweenMarkers) {
  const char* path = std::getenv("ZELK_DURABILITY_FILE");
  if (!path) GTEST_SKIP() << "only runs under the durability test";
  auto db = Database::builder().create(path);
  ASSERT_TRUE(db);
  marker();
  test::fill_records(**db, 0, 100, 200);
  marker();
  auto& mem = (*db)->mem();
  {
    // The two-phase commit path of the repair's and the closing commit.
    auto txn = (*db)->begin_write();  // holds the writer slot meanwhile
    marker();
    ASSERT_TRUE(mem->commit(mem->get_data_root(), mem->get_system_root(), txn->transaction_id(),
                            true, TrimPolicy::Off));
    marker();
    ASSERT_TRUE(txn->abort());
  }
}

TEST(Durability, OneSyncPerCommitTwoForTwoPhase) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is needed (scripts/install-deps.sh installs it)";
  test::TempDir dir;
  std::string trace = dir.file("trace.txt");
  // Leak checking cannot work in a traced process (it needs ptrace itself):
  // the child keeps every other sanitizer option this process has.
  std::string asan = "detect_leaks=0";
  if (const char* have = std::getenv("ASAN_OPTIONS"); have && *have) asan = std::string(have) + ":" + asan;
  std::string quoted = "'";
  for (char ch : asan) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  std::string command = "ASAN_OPTIONS=" + quoted + " ZELK_DURABILITY_FILE=" + dir.file("store.zelk") +
                        " /usr/bin/strace -f -e trace=fdatasync -o " + trace + " " +
                        "/proc/" + std::to_string(::getpid()) + "/exe" +
                        " --gtest_filter=DurabilityChild.* > /dev/null 2>&1";
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << "the traced commits failed or strace cannot trace here";
  std::ifstream in(trace);
  std::vector<int> between;
  int count = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.find("fdatasync(-1") != std::string::npos) {
      if (count >= 0) between.push_back(count);
      count = 0;
    } else if (line.find("fdatasync(") != std::string::npos && count >= 0 &&
               line.find("= 0") != std::string::npos) {
      ++count;
    }
  }
  // marker, normal commit, marker, ..., marker, two-phase commit, marker
  ASSERT_EQ(between.size(), 3u);
  EXPECT_EQ(between[0], 1) << "a normal commit syncs once";
  EXPECT_EQ(between[2], 2) << "a two-phase commit syncs twice";
}

}  // namespace
}  // namespace zelk
