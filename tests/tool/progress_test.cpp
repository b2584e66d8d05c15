// The progress line: what it says, when it draws, and that it stays quiet
// when it is not enabled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "progress.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A progress line writing into memory, on a clock the test moves.
struct Fixture {
  explicit Fixture(bool enabled = true)
      : file(open_memstream(&buffer, &size)), progress(file, enabled, [this] { return now; }) {}
  ~Fixture() {
    progress.finish();  // it writes, so before the file goes
    std::fclose(file);
    std::free(buffer);
  }
  std::string written() {
    std::fflush(file);
    return std::string(buffer, size);
  }

  char* buffer = nullptr;
  size_t size = 0;
  Time now{};
  std::FILE* file;
  tool::Progress progress;
};

TEST(Progress, Lines) {
  struct Case {
    const char* stage;
    uint64_t total;
    const char* unit;
    uint64_t done;
    const char* note;
    std::chrono::milliseconds after;  // since the stage began (and the run)
    std::string line;
  };
  const Case cases[] = {
      {"import", 0, "games", 150000, " read, 100,000 stored", 12s,
       "import: 150,000 games read, 100,000 stored, 12,500 games/s, 0:12"},
      {"games", 100000, "games", 12288, "", 3s, "games: 12,288 / 100,000 games (12%), 4,096 games/s, 0:03"},
      {"games", 100000, "games", 100000, "", 3s, "games: 100,000 / 100,000 games (100%), 33,333 games/s, 0:03"},
      {"data pages", 0, "bytes", 3u << 20, "", 2s, "data pages: 3.0 MiB, 1.5 MiB/s, 0:02"},
      {"reclassify", 60000, "games", 7, "", 100ms, "reclassify: 7 / 60,000 games (0%), 0:00"},
      {"data checksums", 0, "", 0, "", 61s, "data checksums, 1:01"},
      {"indexes", 0, "", 0, "", 3725s, "indexes, 1:02:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f;
    f.progress.stage(c.stage, c.total, c.unit);
    f.now += c.after;
    f.progress.update(c.done, c.note);
    EXPECT_EQ(f.progress.line(), c.line);
  }
}

// Redrawn in place at most every 100 ms, at once when asked, and ended with
// a newline by finish, after which nothing more is drawn.
TEST(Progress, DrawsInPlaceAndNotTooOften) {
  Fixture f;
  f.progress.stage("games", 10, "games");
  f.progress.update(1);
  f.now += 50ms;
  f.progress.update(2);  // too soon
  f.progress.update(3, "", true);
  f.now += 100ms;
  f.progress.update(4);
  f.now += 10ms;
  f.progress.update(5);  // too soon, but finish shows it
  f.progress.finish();
  f.progress.update(6, "", true);
  const std::string text = f.written();
  const std::string clear = "\x1b[K";
  EXPECT_EQ(text, "\rgames: 0 / 10 games (0%), 0:00" + clear +  //
                      "\rgames: 3 / 10 games (30%), 0:00" + clear +  //
                      "\rgames: 4 / 10 games (40%), 0:00" + clear +  //
                      "\rgames: 5 / 10 games (50%), 0:00" + clear + "\n");
}

TEST(Progress, QuietWhenNotEnabled) {
  Fixture f(false);
  f.progress.stage("import", 0, "games");
  f.progress.update(500, " read", true);
  f.progress.finish();
  EXPECT_EQ(f.written(), "");
}

TEST(Progress, Grouped) {
  EXPECT_EQ(tool::grouped(0), "0");
  EXPECT_EQ(tool::grouped(999), "999");
  EXPECT_EQ(tool::grouped(1000), "1,000");
  EXPECT_EQ(tool::grouped(1234567), "1,234,567");
}

}  // namespace
