// Opening puzzle files: the compression is told by the first bytes, every
// gzip member and zstd frame is read, and a damaged stream fails the read
// that meets it.
#include <gtest/gtest.h>

#include "store/puzzle_csv.h"
#include "puzzle_support.h"

namespace store {
namespace {

using testing::gzip;
using testing::zstd;
using testing::zstd_skippable;

// The whole decoded content, or the read error's text.
base::Result<std::string, std::string> decode(const std::string& path) {
  auto source = open_puzzle_csv(path);
  if (!source) return base::fail(source.error().message);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto got = (*source)->read(buf, sizeof buf);
    if (!got) return base::fail(got.error().message);
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *got);
  }
}

TEST(PuzzleSource, EveryMemberAndFrameIsRead) {
  const std::string text = testing::puzzle_csv();
  const size_t half = text.find('\n', text.size() / 2) + 1;
  const std::string first = text.substr(0, half), second = text.substr(half);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", text},
      {"gzip", gzip(text)},
      {"two gzip members", gzip(first) + gzip(second)},
      {"gzip with an empty member between", gzip(first) + gzip("") + gzip(second)},
      {"zstd", zstd(text)},
      {"two zstd frames", zstd(first) + zstd(second)},
      {"zstd behind a skippable frame", zstd_skippable(0, "skip me") + zstd(text)},
      {"zstd with skippable frames between and after", zstd(first) + zstd_skippable(0xF, "") + zstd(second) +
                                                          zstd_skippable(7, std::string(300, 'z'))},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("p.csv.anything");
    testing::write_file(path, c.bytes);
    auto decoded = decode(path);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, text);
    auto lines = count_puzzle_csv_lines(path);
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(*lines, 7u);
  }
}

TEST(PuzzleSource, FirstBytesDecideNotTheName) {
  testing::TempDir dir;
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const Case cases[] = {
      // Too short for any magic: plain.
      {"", ""},
      {"\x1f", "\x1f"},
      {"(\xb5/", "(\xb5/"},
      // The zstd magic needs all four bytes; three of them are plain text.
      {"(\xb5/x", "(\xb5/x"},
      // A skippable magic needs 2A 4D 18 after the 5x byte.
      {"P*M\x19 text", "P*M\x19 text"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"a.csv", "a.gz", "a.zst"}) {
      testing::write_file(dir.file(name), c.bytes);
      auto decoded = decode(dir.file(name));
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, c.decoded) << name;
    }
  }
  // A gzip file named .zst and a zstd file named .gz.
  testing::write_file(dir.file("g.zst"), gzip("a\nb\n"));
  testing::write_file(dir.file("z.gz"), zstd("a\nb\n"));
  EXPECT_EQ(decode(dir.file("g.zst")).value(), "a\nb\n");
  EXPECT_EQ(decode(dir.file("z.gz")).value(), "a\nb\n");
}

TEST(PuzzleSource, DamagedStreamsFailTheRead) {
  const std::string text = testing::puzzle_csv(testing::many_rows(2000));
  const std::string gz = gzip(text);
  const std::string zs = zstd(text);
  std::string gz_flipped = gz;
  gz_flipped[gz.size() / 2] ^= 0x55;
  std::string zs_flipped = zs;
  zs_flipped[zs.size() / 2] ^= 0x55;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"gzip cut short", gz.substr(0, gz.size() / 2)},
      {"gzip without its trailer", gz.substr(0, gz.size() - 4)},
      {"gzip with a damaged byte", gz_flipped},
      {"second gzip member cut short", gz + gz.substr(0, 40)},
      {"zstd cut short", zs.substr(0, zs.size() / 2)},
      {"zstd with a damaged byte", zs_flipped},
      {"zstd followed by garbage", zs + "garbage!"},
      {"skippable frame cut short", zstd_skippable(0, std::string(100, 'x')).substr(0, 50)},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir.file("d"), c.bytes);
    EXPECT_FALSE(decode(dir.file("d")).has_value());
    EXPECT_FALSE(count_puzzle_csv_lines(dir.file("d")).has_value());
  }
}

TEST(PuzzleSource, GzipTrailingBytesThatBeginNoMemberAreIgnored) {
  // As gzip tools do: the data before them is whole.
  testing::TempDir dir;
  testing::write_file(dir.file("t"), gzip("a\nb\n") + std::string(16, '\0'));
  EXPECT_EQ(decode(dir.file("t")).value(), "a\nb\n");
}

TEST(PuzzleSource, CountsLineFeeds) {
  testing::TempDir dir;
  struct Case {
    std::string text;
    uint64_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"no line end", 0},
      {"a\nb", 1},
      {"\n\n\n", 3},
      {"a\r\nb\r\n", 2},
      // Line feeds on both sides of the 64 KiB block border.
      {std::string(65535, 'x') + "\n" + std::string(70000, '\n'), 70001},
      // A header and three rows with a final line end.
      {testing::puzzle_csv({testing::kPuzzleRows[0], testing::kPuzzleRows[1], testing::kPuzzleRows[2]}), 4},
  };
  for (const Case& c : cases) {
    testing::write_file(dir.file("c"), c.text);
    EXPECT_EQ(count_puzzle_csv_lines(dir.file("c")).value(), c.count);
  }
}

TEST(PuzzleSource, MissingFileIsTheSystemError) {
  testing::TempDir dir;
  auto source = open_puzzle_csv(dir.file("nothing.csv"));
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "No such file or directory");
  EXPECT_FALSE(count_puzzle_csv_lines(dir.file("nothing.csv")));
  // A folder opens but does not read.
  EXPECT_FALSE(count_puzzle_csv_lines(dir.file("")));
}

}  // namespace
}  // namespace store
