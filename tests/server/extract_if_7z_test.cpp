#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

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

// The unpacked file may hold at most the cap, and at most the free space
// of the folder it goes to less the reserve; beyond either it is refused
// with a text naming the limit, and nothing of it stays behind.
TEST_F(ExtractTest, TheUnpackedFileStaysWithinTheCapAndTheFreeSpace) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    const char* what;
    size_t size;         // of the entry
    uint64_t max_bytes;  // the cap
    uint64_t free;       // the folder's free space
    uint64_t reserve;
    std::optional<std::string> refusal;  // {folder} stands for the temporary folder
  } cases[] = {
      {"at the cap", 1000, 1000, 64 * kMiB, 0, std::nullopt},
      {"over the cap", 1001, 1000, 64 * kMiB, 0,
       "uitpakken mislukt: het .pgn bestand in het archief is groter dan 1000 bytes"},
      {"over a cap of whole mebibytes", kMiB + 1, kMiB, 64 * kMiB, 0,
       "uitpakken mislukt: het .pgn bestand in het archief is groter dan 1 MiB"},
      {"at the free space less the reserve", 5000, kMaxExtractBytes, kExtractReserveBytes + 5000,
       kExtractReserveBytes, std::nullopt},
      {"over the free space less the reserve", 5001, kMaxExtractBytes, kExtractReserveBytes + 5000,
       kExtractReserveBytes,
       "uitpakken mislukt: het .pgn bestand in het archief is groter dan de vrije ruimte in {folder} min 1 GiB "
       "(5000 bytes)"},
      {"the lower limit names itself", 2 * kMiB, 3 * kMiB, 2 * kMiB + 3 * (kMiB / 10) + kMiB, 2 * kMiB,
       "uitpakken mislukt: het .pgn bestand in het archief is groter dan de vrije ruimte in {folder} min 2 MiB "
       "(1,3 MiB)"},
      {"less free than the reserve", 1, kMaxExtractBytes, 100, 1000,
       "uitpakken mislukt: het .pgn bestand in het archief is groter dan de vrije ruimte in {folder} min 1000 "
       "bytes (0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_7z(archive, {{"games.pgn", std::string(c.size, 'x')}});
    std::vector<std::string> asked;
    TempOptions o = options(c.max_bytes);
    o.reserve_bytes = c.reserve;
    o.free_space = [&](const std::string& folder) -> base::Result<uint64_t, std::string> {
      asked.push_back(folder);
      return c.free;
    };
    auto result = extract_if_7z(archive, o);
    // The free space asked about is that of the folder the file goes to.
    EXPECT_EQ(asked, std::vector<std::string>{tmp.string()});
    if (!c.refusal) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(fs::file_size(result->path), c.size);
      remove_owned(*result);
    } else {
      ASSERT_FALSE(result);
      std::string text = *c.refusal;
      if (size_t at = text.find("{folder}"); at != std::string::npos) text.replace(at, 8, tmp.string());
      EXPECT_EQ(result.error().code, FileErrorCode::TooLarge);
      EXPECT_EQ(result.error().text, text);
    }
    EXPECT_TRUE(fs::is_empty(tmp));
    expect_user_files_untouched();
  }
}

// The free space is asked again while the file streams out, so a folder
// that fills meanwhile stops the extraction at the next look, 16 MiB on,
// and the part written is removed.
TEST_F(ExtractTest, AFolderThatFillsMeanwhileStopsTheExtraction) {
  write_7z(archive, {{"games.pgn", std::string(size_t{40} << 20, 'x')}});
  int asked = 0;
  TempOptions o = options();
  o.free_space = [&](const std::string&) -> base::Result<uint64_t, std::string> {
    // Room enough at the start, none left above the reserve afterwards.
    return ++asked == 1 ? uint64_t{1} << 40 : kExtractReserveBytes;
  };
  auto result = extract_if_7z(archive, o);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, FileErrorCode::TooLarge);
  EXPECT_TRUE(result.error().text.starts_with(
      "uitpakken mislukt: het .pgn bestand in het archief is groter dan de vrije ruimte in " + tmp.string()))
      << result.error().text;
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(fs::is_empty(tmp));

  // The file system's own answer: no folder has room above a reserve of
  // everything, while without a reserve a small file fits.
  write_7z(archive, {{"games.pgn", "[Event \"x\"]\n*\n"}});
  TempOptions real = options();
  real.reserve_bytes = UINT64_MAX;
  auto refused = extract_if_7z(archive, real);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, FileErrorCode::TooLarge);
  real.reserve_bytes = 0;
  auto taken = extract_if_7z(archive, real).value();
  EXPECT_EQ(read_file(taken.path), "[Event \"x\"]\n*\n");
  remove_owned(taken);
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
