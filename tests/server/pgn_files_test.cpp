/*
 * Checks how PGN files are opened, counted, searched for a book title, and created and removed as
 * temporary files. Opening yields a source that hides whether the bytes on disk are plain or gzip,
 * and counting passes its chunks through a carry so that a marker split between two of them is
 * still found. The tests write real files in a temporary folder and also hold the counter against
 * a plain count over the whole text. A temporary file carries an ownership flag, and removal
 * depends on it.
 */
#include "server/pgn_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "pgn_fixtures.h"
#include "store/test_support.h"

namespace server {
namespace {

using namespace server::testing;
using store::testing::TempDir;

// Everything a source yields, or "error: <message>".
std::string drain(const std::string& path) {
  auto source = open_pgn(path);
  if (!source) return "open error: " + source.error().text;
  std::string out;
  uint8_t buf[1000];
  // A read of 0 bytes is the end of the data. After a failed read, the text gathered so far is
  // kept in front of the message.
  for (;;) {
    auto got = (*source)->read(buf, sizeof buf);
    if (!got) return out + "error: " + got.error().message;
    if (*got == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *got);
  }
}

// The counting rule in its plainest form, over the whole text at once.
uint64_t reference_count(std::string_view text) {
  uint64_t count = 0;
  // Written as p + 7 <= size because size - 7 would wrap round for a text shorter than the marker.
  for (size_t p = 0; p + 7 <= text.size();) {
    if (text.substr(p, 7) == "[Event ") {
      ++count;
      // Skipping the whole marker loses nothing: its bracket stands only at the start, so two
      // markers cannot overlap.
      p += 7;
    } else {
      ++p;
    }
  }
  return count;
}

// The cuts must be in ascending order and within the text, or cut - from would wrap round. Two
// equal cuts give an empty chunk. The same carry and count go through all the calls, and the last
// call takes the rest of the text, which is the whole of it when there are no cuts.
uint64_t count_in_chunks(std::string_view text, const std::vector<size_t>& cuts) {
  CountCarry carry;
  uint64_t count = 0;
  size_t from = 0;
  for (size_t cut : cuts) {
    count_games({reinterpret_cast<const uint8_t*>(text.data()) + from, cut - from}, carry, count);
    from = cut;
  }
  count_games({reinterpret_cast<const uint8_t*>(text.data()) + from, text.size() - from}, carry, count);
  return count;
}

// A gzip file is known by its first two bytes, 1f 8b, so a lone 1f or 1f 8a is read as plain text.
// An empty member gives no bytes but must not be taken for the end of the file: the member after
// it still has to come out.
TEST(OpenPgn, ReadsByContentNotByName) {
  TempDir dir;
  const std::string text = "[Event \"a\"]\n1. e4 *\n";
  struct Case {
    const char* name;
    std::vector<std::string> gz_members;  // empty: written plain
    std::string plain;
    std::string expected;
  } cases[] = {
      {"plain.pgn", {}, text, text},
      {"plain-named.gz", {}, text, text},
      {"gzip-named.pgn", {text}, {}, text},
      // Every member of a concatenated gzip file is read, not the first alone.
      {"three-members.pgn.gz", {text, "second\n", "third\n"}, {}, text + "second\nthird\n"},
      {"empty-member.gz", {"", text}, {}, text},
      {"empty.pgn", {}, "", ""},
      {"one-byte.pgn", {}, "\x1f", "\x1f"},
      {"not-quite-gzip.pgn", {}, "\x1f\x8a rest", "\x1f\x8a rest"},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    if (c.gz_members.empty()) {
      write_file(path, c.plain);
    } else {
      write_gz(path, c.gz_members);
    }
    EXPECT_EQ(drain(path), c.expected) << c.name;
  }
}

TEST(OpenPgn, FailuresCarryTheSystemsMessage) {
  TempDir dir;
  auto missing = open_pgn(dir.file("missing.pgn"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (FileError{FileErrorCode::Io, "No such file or directory"}));

  // A damaged gzip stream fails at the read that meets the damage, and the
  // count fails as a whole rather than giving a short total.
  std::string games;
  for (int i = 0; i < 2000; ++i) games += "[Event \"" + std::to_string(i * 7919) + "\"]\n1. e4 e5 *\n\n";
  write_gz(dir.file("damaged.pgn"), {games});
  std::string bytes = read_file(dir.file("damaged.pgn"));
  // XOR with a non-zero value is certain to change each of the 16 bytes, whatever they held.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  write_file(dir.file("damaged.pgn"), bytes);
  EXPECT_NE(drain(dir.file("damaged.pgn")).find("error: "), std::string::npos);
  EXPECT_FALSE(count_pgn_file(dir.file("damaged.pgn")));

  write_gz(dir.file("whole.pgn"), {games});
  // The damaged file was packed from the same games, so a third of its length falls inside the
  // compressed data. The cut file has no proper end and must fail, not give the number of games
  // before the cut.
  write_file(dir.file("cut.pgn"), read_file(dir.file("whole.pgn")).substr(0, bytes.size() / 3));
  EXPECT_FALSE(count_pgn_file(dir.file("cut.pgn")));
  // The same games undamaged count in full, which shows that the two failures above come from the
  // damage.
  EXPECT_EQ(count_pgn_file(dir.file("whole.pgn")).value(), 2000u);
}

// The marker is the exact seven bytes "[Event ", with its space and its case, wherever they stand.
// In "[[Event [Event [Event" the first bracket is passed over, two markers follow, and the last
// piece lacks the space, which gives 2.
TEST(CountGames, MarkerRule) {
  struct Case {
    std::string text;
    uint64_t count;
  } cases[] = {
      {"[Event ", 1},
      {"", 0},
      {"[Event", 0},
      {"[Event\t\"x\"]", 0},
      {"[event \"x\"]", 0},
      {"[EVENT \"x\"]", 0},
      {"[[Event [Event [Event", 2},
      {"{ a comment naming [Event \"x\"] counts too }", 1},
      {"[Event \"a\"]\n[Site \"b\"]\n\n1. e4 *\n\n[Event \"c\"]\n1. d4 *\n", 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(count_in_chunks(c.text, {}), c.count) << c.text;
    write_file(dir.file("f.pgn"), c.text);
    EXPECT_EQ(count_pgn_file(dir.file("f.pgn")).value(), c.count) << c.text;
  }
}

// Random texts dense in marker pieces, cut at random places into chunks of
// any size (down to single bytes and empty chunks): the chunked count always
// equals the count over the whole text.
TEST(CountGames, AnyChunkingCountsEachMarkerOnce) {
  // The fixed seed repeats the same texts and cuts on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string pieces[] = {"[Event ", "[Event", " ", "[", "E", "vent ", "x", "\n", "[Even"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int n = std::uniform_int_distribution<int>(0, 30)(rng);
    // Neighbouring pieces can join into a marker, such as "[Event" and " ", or "[", "E" and "vent
    // ", while "[Even" starts one that may break off.
    for (int i = 0; i < n; ++i) text += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
    std::vector<size_t> cuts;
    int k = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < k; ++i) cuts.push_back(std::uniform_int_distribution<size_t>(0, text.size())(rng));
    // count_in_chunks needs ascending cuts. Repeated ones stay in and become empty chunks.
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(count_in_chunks(text, cuts), reference_count(text)) << text;
  }
}

TEST(CountPgnFile, MarkerAcrossTheReadBoundaryCountsOnce) {
  TempDir dir;
  constexpr size_t kRead = size_t{64} << 10;
  // Places the marker around the 64 KiB mark: ending exactly on it, with its last byte beyond it,
  // split 3 and 4, with just the bracket before it, and starting right on it.
  for (size_t before : {kRead - 7, kRead - 6, kRead - 3, kRead - 1, kRead}) {
    std::string text(before, 'x');
    text += "[Event \"split\"]\n";
    text += std::string(kRead, 'y') + "[Event \"late\"]";
    write_file(dir.file("plain.pgn"), text);
    EXPECT_EQ(count_pgn_file(dir.file("plain.pgn")).value(), 2u) << before;
    // The members are parted after "[Ev", so here the marker also runs from one gzip member into
    // the next.
    write_gz(dir.file("packed.pgn"), {text.substr(0, before + 3), text.substr(before + 3)});
    EXPECT_EQ(count_pgn_file(dir.file("packed.pgn")).value(), 2u) << before;
  }
}

// Blanks and equals signs between the marker and the title are dropped, and a line left empty
// sends the search on to the next. The search covers the first 400 bytes: after 380 newlines and
// the 12 bytes of "% BOOKTITLE ", 8 bytes remain, which gives "Long tit".
TEST(PeekBooktitle, TitleLineCases) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"second line, equals and spaces", "[Event \"x\"]\n% BOOKTITLE =  My Book   \n", "My Book"},
      {"empty title skipped", "% BOOKTITLE\n% BOOKTITLE = \n% BOOKTITLE Later\n", "Later"},
      {"text right after the marker", "% BOOKTITLEDirect\n", "Direct"},
      {"several equals signs", "% BOOKTITLE == = Gambits\n", "Gambits"},
      {"carriage returns", "% BOOKTITLE Windows\r\n", "Windows"},
      {"indented line", "   % BOOKTITLE Indented\n", "Indented"},
      {"lower case marker", "% booktitle no\n", std::nullopt},
      {"no marker", "[Event \"x\"]\n1. e4 *\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"after byte 400", std::string(400, '\n') + "% BOOKTITLE Late\n", std::nullopt},
      {"cut at byte 400", std::string(380, '\n') + "% BOOKTITLE Long title", "Long tit"},
      {"invalid UTF-8 replaced", "% BOOKTITLE Caf\xe9\n", "Caf\xef\xbf\xbd"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir.file("book.pgn"), c.text);
    EXPECT_EQ(peek_booktitle(dir.file("book.pgn")), c.title) << c.what;
  }
  // A file that cannot be opened has no title; it is not reported as an error.
  EXPECT_EQ(peek_booktitle(dir.file("missing.pgn")), std::nullopt);
}

TEST(TempFiles, PrivateFolderAndRemovalOfOursOnly) {
  TempDir dir;
  fs::path root = dir.file("tmp");
  fs::create_directory(root);
  TempOptions options{root.string()};

  auto a = create_temp_pgn(options).value();
  auto b = create_temp_pgn(options).value();
  ASSERT_TRUE(a.file.owned);
  const std::string pid = std::to_string(::getpid());
  std::regex name("marolin-" + pid + "-[A-Za-z0-9]{6}\\.pgn");
  std::regex folder("marolin-" + pid + "-[A-Za-z0-9]{6}");
  fs::path pa = a.file.path;
  EXPECT_TRUE(std::regex_match(pa.filename().string(), name)) << pa;
  EXPECT_TRUE(std::regex_match(pa.parent_path().filename().string(), folder)) << pa;
  EXPECT_EQ(pa.parent_path().parent_path(), root);
  // Two files made by the same process share the prefix but not the folder, so removing one cannot
  // take the other's folder along.
  EXPECT_NE(pa.parent_path(), fs::path(b.file.path).parent_path());
  // Access is for the owner alone, on the file and on the folder around it.
  EXPECT_EQ(mode_of(pa), 0600u);
  EXPECT_EQ(mode_of(pa.parent_path()), 0700u);
  // Writes through the returned descriptor and counts through the path below, which shows that
  // both name the same file. Closing the descriptor is left to the caller.
  ASSERT_EQ(::write(a.fd, "[Event ", 7), 7);
  ::close(a.fd);
  ::close(b.fd);
  EXPECT_EQ(count_pgn_file(a.file.path).value(), 1u);

  remove_owned(a.file);
  remove_owned(b.file);
  // An empty root means that removal took the private folders as well as the files in them.
  EXPECT_TRUE(fs::is_empty(root));

  // A file that is not ours stays, whatever its name and folder.
  fs::create_directory(root / ("marolin-" + pid + "-user"));
  std::string user = (root / ("marolin-" + pid + "-user") / "mine.pgn").string();
  write_file(user, "keep");
  remove_owned(PgnFile{user, false});
  EXPECT_EQ(read_file(user), "keep");
}

}  // namespace
}  // namespace server
