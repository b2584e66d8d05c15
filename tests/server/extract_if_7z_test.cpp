#include <gtest/gtest.h>
#include <unistd.h>

#include "pgn_fixtures.h"
#include "server/pgn_files.h"
#include "store/test_support.h"

namespace server {
namespace {

using namespace server::testing;

// A user's folder holding an archive, with the names an unpacker beside the
// archive would have used already taken by the user's own files, and a
// separate temporary root for what we make.
class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() {
    fs::create_directories(user / "partijen._extract");
    fs::create_directories(tmp);
    write_file(user / "partijen._extract" / "notes.txt", "user notes");
    write_file(user / "partijen.x.pgn", "[Event \"the user's own\"]\n*\n");
  }

  TempOptions options(uint64_t max_bytes = kMaxExtractBytes) const { return {tmp.string(), max_bytes}; }

  // The user's folder holds exactly what it held before, plus the archive.
  void expect_user_files_untouched() {
    EXPECT_EQ(tree_of(user), (std::set<std::string>{"partijen.7z", "partijen._extract",
                                                     "partijen._extract/notes.txt", "partijen.x.pgn"}));
    EXPECT_EQ(read_file(user / "partijen._extract" / "notes.txt"), "user notes");
    EXPECT_EQ(read_file(user / "partijen.x.pgn"), "[Event \"the user's own\"]\n*\n");
  }

  store::testing::TempDir dir;
  fs::path base = fs::path(dir.file("user")).parent_path();
  fs::path user = base / "user";
  fs::path tmp = fs::path(dir.file("tmp"));
  std::string archive = (user / "partijen.7z").string();
};

TEST_F(ExtractTest, TakesTheFirstTopLevelPgnIntoAnOwnedPrivateFile) {
  write_7z(archive, {
                        {"readme.txt", "not a game"},
                        {"sub", "", Entry::Folder},
                        {"sub/deeper.pgn", "[Event \"deeper\"]\n"},
                        {"Partij café.PGN", "[Event \"wanted\"]\n1. e4 *\n"},
                        {"other.pgn", "[Event \"second\"]\n"},
                    });
  auto file = extract_if_7z(archive, options()).value();
  EXPECT_TRUE(file.owned);
  EXPECT_EQ(read_file(file.path), "[Event \"wanted\"]\n1. e4 *\n");
  fs::path folder = fs::path(file.path).parent_path();
  EXPECT_EQ(folder.parent_path(), tmp);
  EXPECT_TRUE(folder.filename().string().starts_with("marolin-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file.path), 0600u);
  EXPECT_EQ(tree_of(tmp).size(), 2u);  // our folder and the one file in it
  expect_user_files_untouched();

  remove_owned(file);
  EXPECT_TRUE(fs::is_empty(tmp));
  expect_user_files_untouched();
}

// Names that climb out of the target, absolute names and links are never
// created or followed: only a plain top-level file is taken, and nothing
// appears outside our private folder.
TEST_F(ExtractTest, HostileEntriesReachNothing) {
  write_7z(archive, {
                        {"../escaped.pgn", "[Event \"climbed\"]\n"},
                        {"../../escaped.pgn", "[Event \"climbed twice\"]\n"},
                        {(base / "absolute.pgn").string(), "[Event \"absolute\"]\n"},
                        {"link.pgn", "/etc/passwd", Entry::Link},
                        {"dirlink", "/", Entry::Link},
                        {"dirlink/etc.pgn", "[Event \"through a link\"]\n"},
                        {"safe.pgn", "[Event \"safe\"]\n"},
                    });
  auto before = tree_of(base);
  auto file = extract_if_7z(archive, options()).value();
  EXPECT_EQ(read_file(file.path), "[Event \"safe\"]\n");
  EXPECT_FALSE(fs::is_symlink(file.path));
  remove_owned(file);
  EXPECT_EQ(tree_of(base), before);
  expect_user_files_untouched();
}

TEST_F(ExtractTest, FailuresLeaveNothingOfOursBehind) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;  // empty: a file with the signature and junk after it
    uint64_t max_bytes;
    FileErrorCode code;
    std::string text_prefix;
    bool damage_data = false;
  } cases[] = {
      {"damaged archive", {}, kMaxExtractBytes, FileErrorCode::Unpack, "uitpakken mislukt: "},
      {"no top-level PGN",
       {{"a.txt", "x"}, {"sub", "", Entry::Folder}, {"sub/b.pgn", "[Event \"x\"]\n"}, {"c.pgn", "/x", Entry::Link}},
       kMaxExtractBytes,
       FileErrorCode::NoPgnInArchive,
       "geen .pgn bestand gevonden in het archief"},
      {"over the cap", {{"big.pgn", std::string(1001, 'x')}}, 1000, FileErrorCode::TooLarge, "uitpakken mislukt: "},
      {"damaged packed data",
       {{"games.pgn", store::testing::random_games(300, 9, 40)}},
       kMaxExtractBytes,
       FileErrorCode::Unpack,
       "uitpakken mislukt: ",
       true},
  };
  for (const auto& c : cases) {
    if (c.entries.empty()) {
      write_file(archive, std::string("7z\xbc\xaf\x27\x1c", 6) + std::string(200, '\x55'));
    } else {
      write_7z(archive, c.entries);
    }
    if (c.damage_data) {
      // The packed data follows the 32-byte start header; the folder
      // listing sits at the end, so the entry is found and fails mid-stream.
      std::string bytes = read_file(archive);
      for (size_t i = 32 + 2000; i < 32 + 2064; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xA5);
      write_file(archive, bytes);
    }
    auto result = extract_if_7z(archive, options(c.max_bytes));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code, c.code) << c.what;
    EXPECT_TRUE(result.error().text.starts_with(c.text_prefix)) << c.what << ": " << result.error().text;
    if (c.code == FileErrorCode::NoPgnInArchive) {
      EXPECT_EQ(result.error().text, c.text_prefix);
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << c.what;
    expect_user_files_untouched();
  }

  // At the cap exactly, the file is taken.
  write_7z(archive, {{"big.pgn", std::string(1000, 'x')}});
  auto at_cap = extract_if_7z(archive, options(1000)).value();
  EXPECT_EQ(fs::file_size(at_cap.path), 1000u);
  remove_owned(at_cap);
}

TEST_F(ExtractTest, OtherFilesPassThroughUntouched) {
  std::string plain = (user / "partijen.x.pgn").string();
  auto file = extract_if_7z(plain, options()).value();
  EXPECT_EQ(file, (PgnFile{plain, false}));
  // Even when it is then treated as finished with, a file not owned stays.
  remove_owned(file);
  write_file(archive, "7z");  // too short for the signature: not an archive
  EXPECT_EQ(extract_if_7z(archive, options()).value(), (PgnFile{archive, false}));
  EXPECT_TRUE(fs::is_empty(tmp));
  expect_user_files_untouched();

  auto missing = extract_if_7z((user / "missing.7z").string(), options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (FileError{FileErrorCode::Io, "No such file or directory"}));
}

}  // namespace
}  // namespace server
