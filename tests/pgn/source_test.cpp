/*
 * Writes small PGN files to a temporary directory and reads them back through the file source and
 * the game reader, covering plain text, several gzip members in one file, a missing file and a
 * truncated one. The last test uses no files: it feeds extremely nested text from memory through
 * reading, resolution, JSON and the stored record. The tests share only a constant text and two
 * helpers, so they can run in any order.
 */
#include "pgn/source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "core/resolved_tree.h"
#include "pgn/game_reader.h"
#include "support/temp_dir.h"

namespace pgn {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

const char* kTwoGames = "[White \"A\"]\n1. e4 e5 1-0\n\n[White \"B\"]\n1. d4 {c} d5 0-1\n";

// In zlib's append mode each pass after the first adds a complete gzip member holding the same
// text, while "wb" in the first pass replaces any existing file. A failed ASSERT leaves only this
// helper, not the test that called it.
void write_gz(const fs::path& path, std::string_view text, int members = 1) {
  for (int i = 0; i < members; ++i) {
    gzFile f = gzopen(path.c_str(), i == 0 ? "wb" : "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    gzclose(f);
  }
}

// Lists the White names in reading order. A read error becomes a last entry that starts with
// "error: ", so callers can tell it from a normal end, which adds nothing.
std::vector<std::string> whites(ByteSource& src) {
  GameReader reader(src);
  std::vector<std::string> out;
  for (;;) {
    auto g = reader.next_game();
    if (!g) {
      out.push_back("error: " + g.error().message);
      break;
    }
    if (!*g) break;
    out.push_back((*g)->meta.white);
  }
  return out;
}

TEST(GzipFileSource, ReadsPlainAndCompressedFiles) {
  TempDir dir;
  {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the file is opened for reading.
    std::ofstream(dir / "plain.pgn") << kTwoGames;
  }
  write_gz(dir / "two.pgn.gz", kTwoGames, 2);  // two gzip members back to back
  auto plain = GzipFileSource::open(dir / "plain.pgn");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(whites(**plain), (std::vector<std::string>{"A", "B"}));
  auto gz = GzipFileSource::open(dir / "two.pgn.gz");
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(whites(**gz), (std::vector<std::string>{"A", "B", "A", "B"}));
}

TEST(GzipFileSource, ErrorsAreReported) {
  TempDir dir;
  EXPECT_FALSE(GzipFileSource::open(dir / "missing.pgn").has_value());
  // A gzip file cut in the middle reads as an input/output error, not as a
  // silently shorter file.
  std::string big;
  // 2000 copies of 55 bytes make 110,000 bytes, so half of the compressed file ends within the
  // data, past the gzip header.
  for (int i = 0; i < 2000; ++i) big += kTwoGames;
  write_gz(dir / "full.pgn.gz", big);
  std::string bytes;
  {
    std::ifstream in(dir / "full.pgn.gz", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    std::ofstream(dir / "cut.pgn.gz", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  auto cut = GzipFileSource::open(dir / "cut.pgn.gz");
  // The start of the file is intact, so opening succeeds and the damage has to surface while
  // reading.
  ASSERT_TRUE(cut.has_value());
  std::vector<std::string> seen = whites(**cut);
  ASSERT_FALSE(seen.empty());
  // Games read before the cut may come first, so the last entry is the one checked; rfind from
  // position 0 is a prefix test.
  EXPECT_EQ(seen.back().rfind("error: ", 0), 0u) << seen.back();
}

TEST(DeepNesting, HundredThousandLevelsPassEveryStep) {
  // Reading, resolution, JSON, the stored record and destruction all walk
  // the tree level by level; none may overflow the stack.
  std::string text = "1. e4 ";
  for (int i = 0; i < 100'000; ++i) text += "(1. d4 ";
  text += "1-0";
  MemorySource src(text);
  GameReader reader(src);
  auto g = reader.next_game();
  ASSERT_TRUE(g.has_value() && g->has_value());
  const ParsedGame& game = **g;
  EXPECT_FALSE(game.tree.has_value());  // unclosed variations are dropped...
  // Just the main line's e4 is left, since every d4 sits in a variation that was still open at the
  // result.
  EXPECT_EQ(game.sans.size(), 1u);
  std::string closed = "1. e4 ";
  for (int i = 0; i < 100'000; ++i) closed += "(1. d4 ";
  for (int i = 0; i < 100'000; ++i) closed += ") ";
  closed += "1-0";
  MemorySource src2(closed);
  GameReader reader2(src2);
  auto g2 = reader2.next_game();
  ASSERT_TRUE(g2.has_value() && g2->has_value());
  const core::GameTree& tree = *(*g2)->tree;  // ...closed ones kept to the bound
  // Equality shows both sides of the limit: levels beyond it are dropped, and none within it are
  // lost.
  EXPECT_EQ(core::variation_depth(tree.root), core::kMaxVariationDepth);
  core::ResolvedTree resolved = core::resolve_tree(tree);
  std::string json = core::to_json(resolved).dump();
  EXPECT_GT(json.size(), 1000u);
  std::vector<uint8_t> bytes = core::encode_game_tree(tree);
  EXPECT_EQ(core::decode_game_tree(bytes).value(), tree);
}

}  // namespace
}  // namespace pgn
