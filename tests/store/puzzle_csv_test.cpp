// Reading puzzle rows: column splitting, list splitting and the line
// reader (the numbers are base::decimal's, tested in tests/base).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "pgn/source.h"
#include "puzzle_support.h"
#include "store/internal/puzzle_batch.h"
#include "store/puzzle_csv.h"

namespace store {
namespace {

// Uses the second shared fixture row, whose popularity is below zero and whose last column holds
// two tags, so signed numbers and a list in the final column are both covered.
TEST(PuzzleRow, FixtureRowReadsEveryColumn) {
  auto p = parse_puzzle_row(testing::kPuzzleRows[1]);
  // An ASSERT leaves the test here, because every check below dereferences the optional.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source_id, "00sJ9");
  EXPECT_EQ(p->fen, "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2");
  EXPECT_EQ(p->moves, (std::vector<std::string>{"f7f6", "f3e5", "f6e5", "d1h5", "e8e7", "h5e5", "e7f7", "f1c4"}));
  EXPECT_EQ(p->rating, 1340);
  EXPECT_EQ(p->rating_deviation, 80);
  EXPECT_EQ(p->popularity, -3);
  EXPECT_EQ(p->nb_plays, 812u);
  EXPECT_EQ(p->themes, (std::vector<std::string>{"advantage", "attackingF2F7", "long", "opening"}));
  EXPECT_EQ(p->game_url, "https://lichess.org/kVYb3Hxt#3");
  EXPECT_EQ(p->opening_tags, (std::vector<std::string>{"Kings_Pawn_Game", "Kings_Pawn_Game_Damiano_Defense"}));
}

TEST(PuzzleRow, EdgeCases) {
  // A row is expected to fail only when it has fewer than nine fields or no moves. A number that
  // cannot be read or does not fit its column gives 0 and the row still reads. The defaults let
  // the failing cases stop after `reads`.
  struct Case {
    std::string name;
    std::string line;
    bool reads;
    // Checked only when the row reads.
    std::vector<std::string> moves = {};
    // The largest value here is 65535, so the 70000 in the table must come out as 0 and not as the
    // wrapped 4464.
    uint16_t rating = 0;
    int16_t popularity = 0;
    uint32_t plays = 0;
    std::vector<std::string> themes = {};
    std::string url = {};
    std::vector<std::string> tags = {};
  };
  const Case cases[] = {
      {"nine fields", "a,f,e2e4,1500,1,2,3,t,u", true, {"e2e4"}, 1500, 2, 3, {"t"}, "u", {}},
      {"eight fields", "a,f,e2e4,1500,1,2,3,t", false},
      {"empty moves", "a,f,,1500,1,2,3,t,u,o", false},
      {"only spaces as moves", "a,f,   ,1500,1,2,3,t,u,o", false},
      {"two spaces between moves", "a,f,e2e4  e7e5,1,1,1,1,t,u", true, {"e2e4", "e7e5"}, 1, 1, 1, {"t"}, "u", {}},
      {"eleven fields ignore the last", "a,f,e2e4,1,1,1,1,t,u,o,extra", true, {"e2e4"}, 1, 1, 1, {"t"}, "u", {"o"}},
      {"plus sign", "a,f,e2e4,+1500,1,+2,+3,t,u", true, {"e2e4"}, 1500, 2, 3, {"t"}, "u", {}},
      {"leading space", "a,f,e2e4, 1500,1,2,3,t,u", true, {"e2e4"}, 0, 2, 3, {"t"}, "u", {}},
      {"decimal point", "a,f,e2e4,1500.5,1,2,3,t,u", true, {"e2e4"}, 0, 2, 3, {"t"}, "u", {}},
      {"rating out of range", "a,f,e2e4,70000,1,2,3,t,u", true, {"e2e4"}, 0, 2, 3, {"t"}, "u", {}},
      {"negative popularity", "a,f,e2e4,-3,1,-3,3,t,u", true, {"e2e4"}, 0, -3, 3, {"t"}, "u", {}},
      {"plays beyond u32", "a,f,e2e4,1,1,1,4294967296,t,u", true, {"e2e4"}, 1, 1, 0, {"t"}, "u", {}},
      {"empty numbers", "a,f,e2e4,,,,,t,u", true, {"e2e4"}, 0, 0, 0, {"t"}, "u", {}},
      {"tabs stay inside list pieces", "a,f,e2e4,1,1,1,1,fork\tpin  mate,u,A\tB", true, {"e2e4"}, 1, 1, 1,
       {"fork\tpin", "mate"}, "u", {"A\tB"}},
      {"no themes", "a,f,e2e4,1,1,1,1,,u,", true, {"e2e4"}, 1, 1, 1, {}, "u", {}},
      // A quoted field is not special: its comma shifts every later column.
      {"quoted comma shifts columns", "a,f,e2e4,1,1,1,1,\"x,y\",u", true, {"e2e4"}, 1, 1, 1, {"\"x"}, "y\"", {"u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_puzzle_row(c.line);
    ASSERT_EQ(p.has_value(), c.reads);
    // The view-based reader must accept and refuse exactly the same rows. Testing it before the
    // `continue` covers refused rows too, and makes the unchecked dereference below valid.
    ASSERT_EQ(read_puzzle_row(c.line).has_value(), c.reads);
    if (!p) continue;
    // The import stores the row from its views: the same bytes.
    EXPECT_EQ(encode_puzzle_row(*read_puzzle_row(c.line)), core::encode_puzzle_meta(*p));
    // Every line in the table begins with "a,f,", so these two values are fixed here instead of
    // being listed per case.
    EXPECT_EQ(p->source_id, "a");
    EXPECT_EQ(p->fen, "f");
    EXPECT_EQ(p->moves, c.moves);
    EXPECT_EQ(p->rating, c.rating);
    EXPECT_EQ(p->popularity, c.popularity);
    EXPECT_EQ(p->nb_plays, c.plays);
    EXPECT_EQ(p->themes, c.themes);
    EXPECT_EQ(p->game_url, c.url);
    EXPECT_EQ(p->opening_tags, c.tags);
  }
}

// Reads every line of `text` through a source that hands out at most
// `chunk` bytes per read.
std::vector<std::string> lines_of(const std::string& text, size_t chunk) {
  class Trickle final : public pgn::ByteSource {
   public:
    Trickle(const std::string& t, size_t chunk) : text_(t), chunk_(chunk) {}
    base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override {
      // The remainder can reach 0 but not go below it, since pos_ grows by at most that remainder.
      // With chunk 3, "a\r\nb\r\n" arrives as "a\r\n", then "b\r\n", then a read of 0 bytes, which
      // marks the end.
      const size_t k = std::min({n, chunk_, text_.size() - pos_});
      std::memcpy(buf, text_.data() + pos_, k);
      pos_ += k;
      return k;
    }

   private:
    // Held by reference, so the text must outlive the source; here it is the caller's string,
    // alive for the whole of lines_of.
    const std::string& text_;
    size_t chunk_;
    size_t pos_ = 0;
  };
  Trickle source(text, chunk);
  PuzzleLineReader reader(source);
  // Owned copies, so the collected lines do not depend on the reader's buffer. The loop ends on an
  // empty optional, not on an empty line: "\n\na\n" gives "", "" and "a".
  std::vector<std::string> out;
  while (auto line = reader.next().value()) out.emplace_back(*line);
  return out;
}

TEST(PuzzleLines, EndingsRemovedAtAnyReadBoundary) {
  // A line at the length bound is a line; a longer one, also one longer
  // than the reader's buffer, reads as kOverlongLine.
  const std::string longest(kMaxPuzzleLineBytes, 'x');
  const std::string too_long = longest + "y", far_too_long(700000, 'z');
  const std::string over(kOverlongLine);
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // The bound leaves out the line ending: `longest` followed by "\r\n" is still a line. A lone
  // "\r" stays in the text, a final newline adds no empty line, and a last line without one still
  // counts.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n\na\n", {"", "", "a"}},
      {"a\rb\n", {"a\rb"}},
      {"x\n" + longest + "\r\ny", {"x", longest, "y"}},
      {"x\n" + too_long + "\r\ny", {"x", over, "y"}},
      {"x\n" + far_too_long + "\ny\n" + far_too_long, {"x", over, "y", over}},
      {far_too_long + "\n" + longest, {over, longest}},
  };
  for (const Case& c : cases) {
    // One byte at a time puts "\r" and "\n" in separate reads, so the reader has to remember the
    // "\r" across them.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      EXPECT_EQ(lines_of(c.text, chunk), c.lines) << "chunk " << chunk;
    }
  }
}

// A line of 256 MiB, made up as it is read: the reader passes over it
// holding no more than its buffer, and reads the lines around it.
TEST(PuzzleLines, AnEndlessLineIsNotHeld) {
  constexpr size_t kRun = size_t{256} << 20;
  class EndlessLine final : public pgn::ByteSource {
   public:
    base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override {
      static constexpr std::string_view kHead = "first\n", kTail = "\nlast\n";
      size_t done = 0;
      // pos_ carries on between calls while done restarts, so one read may cross from the head
      // into the run or from the run into the tail. Positions 0 to 5 are the head, the next
      // 268435456 are 'a', and after the tail each read returns 0.
      for (; done < n && pos_ < kHead.size() + kRun + kTail.size(); ++done, ++pos_) {
        if (pos_ < kHead.size()) buf[done] = uint8_t(kHead[pos_]);
        else if (pos_ < kHead.size() + kRun) buf[done] = 'a';
        else buf[done] = uint8_t(kTail[pos_ - kHead.size() - kRun]);
      }
      return done;
    }

   private:
    size_t pos_ = 0;
  };
  EndlessLine source;
  PuzzleLineReader reader(source);
  std::vector<std::string> lines;
  size_t held = 0;
  while (auto line = reader.next().value()) {
    lines.emplace_back(*line);
    // Sampled after each returned line, including the overlong one, and the largest sample is
    // kept.
    held = std::max(held, reader.held_bytes());
  }
  // The overlong line is still reported once, in its place, so callers can count it as a row.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", std::string(kOverlongLine), "last"}));
  // The limit is 262144 bytes, 1/1024 of the run, so a reader that kept the whole line would fail.
  EXPECT_LE(held, size_t{1} << 18);
}

TEST(PuzzleLines, BlankAndUtf8) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t "));
  EXPECT_TRUE(is_blank_line("\u00a0\u2003"));  // no-break and em space are white space too
  EXPECT_FALSE(is_blank_line(" , "));
  // This letter is also encoded in more than one byte, so blankness depends on the decoded
  // character and not on a byte being outside ASCII.
  EXPECT_FALSE(is_blank_line("\u00e9"));
  EXPECT_TRUE(is_utf8_line("plain ascii line that is longer than eight bytes"));
  EXPECT_TRUE(is_utf8_line("Fran\u00e7ais"));
  // The literal is split because a hex escape takes in every hex digit after it, and d, e and f
  // are hex digits. The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_FALSE(is_utf8_line("abc\xff" "def"));
  // 0xc3 opens a two-byte sequence, so a line ending right after it is incomplete and must be
  // refused.
  EXPECT_FALSE(is_utf8_line("0123456789\xc3"));
}

}  // namespace
}  // namespace store
