#include "pgn/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pgn/text.h"
#include "pgn/tricky_streams.h"

namespace pgn {
namespace {

std::vector<RawGame> tokenize(std::string_view text) {
  MemorySource src(text);
  PgnTokenizer tok(src);
  std::vector<RawGame> games;
  for (;;) {
    auto g = tok.next_game();
    EXPECT_TRUE(g.has_value());
    if (!g || !*g) break;
    games.push_back(std::move(**g));
  }
  return games;
}

std::vector<MoveEvent> events_of(std::string_view movetext) {
  auto games = tokenize(movetext);
  EXPECT_EQ(games.size(), 1u) << movetext;
  return games.empty() ? std::vector<MoveEvent>{} : games[0].events;
}

using E = MoveEvent;
using testing::kTrickyStreams;
using testing::random_pgn;

TEST(PgnTokenizer, EmptyStreams) {
  EXPECT_TRUE(tokenize("").empty());
  EXPECT_TRUE(tokenize("%first line\n \n\t\r\f\n% escape line\n%another").empty());
}

TEST(PgnTokenizer, MovetextEvents) {
  struct Case {
    const char* text;
    std::vector<MoveEvent> events;
  };
  const Case cases[] = {
      {"1. e4 {best} e5 (1... c5 $1) 2. Nf3 1-0",
       {E::san("e4"), E::comment("best"), E::san("e5"), E::start(), E::san("c5"), E::glyph(1), E::end(),
        E::san("Nf3")}},
      {"1.e4 e5 2.Nf3 *", {E::san("e4"), E::san("e5"), E::san("Nf3")}},
      {"1... 12. e4!? !! e4!+ $001 $300 $ $255", {E::san("e4"), E::san("e4!+"), E::glyph(1), E::glyph(255)}},
      {"{   } e4 {a {b} c} 0-0 12", {E::san("e4"), E::comment("a {b"), E::san("c"), E::san("0-0"), E::san("12")}},
      {"e4 ; dropped to the end of the line ) {\n e5", {E::san("e4"), E::san("e5")}},
      {"e4\n%escaped line e5\n % not-escaped", {E::san("e4"), E::san("%"), E::san("not-escaped")}},
      {"e4 {\xe9t\xe9} {\xc3\xa9} {\x80\x81}",
       {E::san("e4"), E::comment("\xc3\xa9t\xc3\xa9"), E::comment("\xc3\xa9"), E::comment("\xe2\x82\xac\xc2\x81")}},
      {"e4 {unterminated", {E::san("e4"), E::comment("unterminated")}},
  };
  for (const Case& c : cases) EXPECT_EQ(events_of(c.text), c.events) << c.text;
}

TEST(PgnTokenizer, TagPairs) {
  auto games = tokenize(
      "[Event \"A \\\"quoted\\\" \\\\ name\"]\n"
      "[Site bare]\n"
      "[White \"Name\" trailing text]\n"
      "[Black \"Mu\xf1oz\"]\n"
      "[Annotator \"two\nlines\"]\n"
      "1. e4 1-0\n");
  ASSERT_EQ(games.size(), 1u);
  std::vector<TagPair> expected = {{"Event", "A \"quoted\" \\ name"},
                                   {"Site", ""},
                                   {"White", "Name"},
                                   {"Black", "Mu\xc3\xb1oz"},
                                   {"Annotator", "two\nlines"}};
  EXPECT_EQ(games[0].tags, expected);
  EXPECT_EQ(games[0].events, std::vector<MoveEvent>{E::san("e4")});
}

TEST(PgnTokenizer, GameBoundaries) {
  // Two tag sections with nothing between them make one game.
  auto merged = tokenize("[A \"1\"]\n[B \"2\"]\n\n[C \"3\"]\n1. d4 *");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].tags.size(), 3u);

  // A game without a result runs on into the next one's tags.
  auto runon = tokenize("[A \"1\"]\n1. e4\n\n[B \"2\"]\n1. d4 0-1");
  ASSERT_EQ(runon.size(), 1u);
  EXPECT_EQ(runon[0].events, (std::vector<MoveEvent>{E::san("e4"), E::san("[B"), E::san("\"2\"]"), E::san("d4")}));

  // A result inside a variation ends the game there.
  auto cut = tokenize("1. e4 (1. d4 1-0) e5 0-1");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].events, (std::vector<MoveEvent>{E::san("e4"), E::start(), E::san("d4")}));
  EXPECT_EQ(cut[1].events, (std::vector<MoveEvent>{E::end(), E::san("e5")}));

  // A stray "}" after the last result yields one more, empty game.
  auto stray = tokenize("1. e4 1-0 }");
  ASSERT_EQ(stray.size(), 2u);
  EXPECT_TRUE(stray[1].tags.empty());
  EXPECT_TRUE(stray[1].events.empty());
}

TEST(PgnTokenizer, ByteOrderMarkIsSkipped) {
  auto games = tokenize("\xEF\xBB\xBF[White \"A\"]\n1. e4 1-0\n");
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].tags, (std::vector<TagPair>{{"White", "A"}}));
  EXPECT_EQ(games[0].events, std::vector<MoveEvent>{E::san("e4")});
  // Only at the very start: elsewhere those bytes are an ordinary token.
  auto later = tokenize("e4 \xEF\xBB\xBF *");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].events.size(), 2u);
}

// A source that hands over one byte per read, as a slow pipe might.
class TrickleSource final : public ByteSource {
 public:
  explicit TrickleSource(std::string_view s) : s_(s) {}
  base::Result<std::size_t, IoError> read(uint8_t* buf, std::size_t n) override {
    if (pos_ == s_.size()) return std::size_t{0};
    buf[0] = static_cast<uint8_t>(s_[pos_++]);
    return std::size_t{1};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

TEST(PgnTokenizer, ByteOrderMarkOverATrickle) {
  TrickleSource src("\xEF\xBB\xBF[White \"A\"] e4 *");
  PgnTokenizer tok(src);
  auto g = tok.next_game();
  ASSERT_TRUE(g.has_value() && g->has_value());
  EXPECT_EQ((*g)->tags.size(), 1u);
}

// A source that fails after some bytes.
class FailingSource final : public ByteSource {
 public:
  base::Result<std::size_t, IoError> read(uint8_t* buf, std::size_t n) override {
    if (calls_++ == 0) {
      std::string_view s = "[White \"A\"] 1. e4 e5 ";
      std::copy(s.begin(), s.end(), buf);
      return s.size();
    }
    return base::fail(IoError{"disk on fire"});
  }

 private:
  int calls_ = 0;
};

// Reading a game and passing over one fail alike.
TEST(PgnTokenizer, InputErrorsAreReported) {
  {
    FailingSource src;
    PgnTokenizer tok(src);
    auto g = tok.next_game();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message, "disk on fire");
  }
  FailingSource src;
  PgnTokenizer tok(src);
  auto skipped = tok.skip_game();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message, "disk on fire");
}

std::vector<RawGame> tokenize_limited(std::string_view text, GameLimits limits) {
  MemorySource src(text);
  PgnTokenizer tok(src, limits);
  std::vector<RawGame> games;
  for (;;) {
    auto g = tok.next_game();
    if (!g || !*g) break;
    games.push_back(std::move(**g));
  }
  return games;
}

// A game as one line of text: its tags, its events and whether it was cut.
std::string describe(const RawGame& g) {
  std::string out;
  for (const TagPair& t : g.tags) out += "[" + t.name + "=" + t.value + "] ";
  for (const MoveEvent& e : g.events) {
    switch (e.kind) {
      case EventKind::SanText: out += e.text; break;
      case EventKind::Nag: out += "$" + std::to_string(e.nag); break;
      case EventKind::Comment: out += "{" + e.text + "}"; break;
      case EventKind::VariationStart: out += "("; break;
      case EventKind::VariationEnd: out += ")"; break;
    }
    out += ' ';
  }
  if (g.cut) out += "CUT";
  return out;
}

// A game that reaches one of its bounds is cut there: it keeps what was
// read before the bound, and the rest of it (the text at hand, then its
// moves up to its result token, or up to a line that begins with "[") is
// passed over, so the next game is read whole and nothing of the cut game
// becomes a game of its own.
TEST(PgnTokenizer, GamesCutAtTheirBoundsPassOverTheirRest) {
  const GameLimits text16{1 << 20, 1000, 16};
  const GameLimits bytes64{64, 1000, 1 << 20};
  const GameLimits events10{1 << 20, 10, 1 << 20};
  const std::string x40(40, 'x'), x200(200, 'x');
  const std::string b = "\n[Event \"B\"] 1. d4 *";
  std::string e_acute;
  for (int i = 0; i < 20; ++i) e_acute += "\xc3\xa9";
  std::string runaway, many_tags;
  for (int i = 0; i < 25; ++i) runaway += "e4 ";
  for (int i = 0; i < 20; ++i) many_tags += "[t \"" + std::to_string(i) + "\"]\n";
  struct Case {
    const char* what;
    GameLimits limits;
    std::string text;
    std::vector<std::string> games;
  } cases[] = {
      {"a comment over the text bound", text16, "[Event \"A\"] 1. e4 {" + x40 + "} e5 2. Nf3 1-0" + b,
       {"[Event=A] e4 {" + std::string(16, 'x') + "} CUT", "[Event=B] d4 "}},
      {"a cut UTF-8 comment keeps whole characters", text16, "e4 {a" + e_acute + "} e5 1-0" + b,
       {"e4 {a" + e_acute.substr(0, 14) + "} CUT", "[Event=B] d4 "}},
      {"a move token over the text bound is dropped", text16, "[Event \"A\"] 1. e4 " + x40 + " e5 1-0" + b,
       {"[Event=A] e4 CUT", "[Event=B] d4 "}},
      {"a tag value over the text bound", text16, "[Event \"A" + x40 + "\"]\n[Site \"s\"] 1. e4 1-0" + b,
       {"[Event=A" + std::string(15, 'x') + "] CUT", "[Event=B] d4 "}},
      {"a tag name over the text bound", text16, "[" + x40 + " \"v\"]\n[Site \"s\"] 1. e4 1-0" + b,
       {"CUT", "[Event=B] d4 "}},
      {"result tokens in the rest's comments and ; lines do not end it", text16,
       "[Event \"A\"] e4 {" + x40 + "} {1-0} e5 ; 1-0\n(0-1x) 0-1" + b, {"[Event=A] e4 {" + std::string(16, 'x') + "} CUT",
                                                                      "[Event=B] d4 "}},
      {"a comment left open to the end of the stream", text16, "[Event \"A\"] e4 {" + x40,
       {"[Event=A] e4 {" + std::string(16, 'x') + "} CUT"}},
      {"a comment over the byte bound", bytes64, "[Event \"A\"] 1. e4 {" + x200 + "} e5 1-0" + b,
       {"[Event=A] e4 {" + std::string(64 - 19, 'x') + "} CUT", "[Event=B] d4 "}},
      {"a ; line over the byte bound", bytes64, "[Event \"A\"] 1. e4 ;" + x200 + "\n e5 1-0" + b,
       {"[Event=A] e4 CUT", "[Event=B] d4 "}},
      {"a tag value over the byte bound", bytes64, "[Event \"" + x200 + "\"] e4 1-0" + b,
       {"[Event=" + std::string(64 - 8, 'x') + "] CUT", "[Event=B] d4 "}},
      {"a game without a result token, up to the next line that begins with [", events10, runaway + b,
       {"e4 e4 e4 e4 e4 e4 e4 e4 e4 e4 CUT", "[Event=B] d4 "}},
      {"a game without a result token, up to the end of the stream", events10, runaway,
       {"e4 e4 e4 e4 e4 e4 e4 e4 e4 e4 CUT"}},
      {"too many tags: the rest of the tags and the moves", events10, many_tags + "1. e4 1-0" + b,
       {"[t=0] [t=1] [t=2] [t=3] [t=4] [t=5] [t=6] [t=7] [t=8] [t=9] CUT", "[Event=B] d4 "}},
      {"texts just below the text bound are whole", text16,
       "[Event \"" + std::string(15, 'v') + "\"] e4 e5 (d4 {" + std::string(15, 'x') + "}) 1-0" + b,
       {"[Event=" + std::string(15, 'v') + "] e4 e5 ( d4 {" + std::string(15, 'x') + "} ) ", "[Event=B] d4 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const RawGame& g : tokenize_limited(c.text, c.limits)) got.push_back(describe(g));
    EXPECT_EQ(got, c.games);
  }
}

// Each bound is a number of things a game may hold: a game that holds
// exactly that many (a text of exactly kMaxTextBytes, a game of exactly
// kMaxGameBytes, exactly kMaxGameEvents tags and events) is whole, and one
// that holds one more is cut, keeping exactly the bound's worth; the game
// after a cut one is read whole.
TEST(PgnTokenizer, EachBoundHoldsExactlyItsSize) {
  const std::size_t text = kMaxTextBytes;
  const std::string x = std::string(text + 1, 'x');
  const std::string b = "\n[Event \"B\"] 1. d4 *\n";
  // Game A of exactly `bytes` bytes: its tag and first move, comments as
  // long as a text may be, and `end`.
  auto game_of = [&](std::size_t bytes, const std::string& end) {
    std::string out = "[Event \"A\"] 1. e4 ";
    std::size_t left = bytes - out.size() - end.size();
    for (; left >= text + 3; left -= text + 3) out += "{" + x.substr(0, text) + "} ";
    out += left >= 3 ? "{" + x.substr(0, left - 3) + "} " : std::string(left, ' ');
    return out + end;
  };
  auto glyphs = [&](std::size_t events) {  // A with its tag and e4: `events` in all
    std::string out = "[Event \"A\"] 1. e4 ";
    for (std::size_t i = 2; i < events; ++i) out += "$1 ";
    return out + "1-0" + b;
  };
  // A game of game_of's: its tag, e4, e5 and its comments.
  auto game_items = [](const std::string& game) { return 3 + static_cast<std::size_t>(std::ranges::count(game, '{')); };
  struct Kept {
    bool cut;
    std::size_t items;    // tags and events
    std::size_t longest;  // the longest text kept
    bool operator==(const Kept&) const = default;
  };
  struct Case {
    std::string what;
    std::string text;
    Kept a;
    bool b_follows;
  };
  std::vector<Case> cases;
  for (const std::size_t more : {std::size_t{0}, std::size_t{1}}) {
    const std::string n = more ? "one more than the bound" : "exactly the bound";
    const bool cut = more == 1;
    const std::string v = x.substr(0, text + more);
    cases.push_back({"a comment of " + n, "[Event \"A\"] 1. e4 {" + v + "} e5 1-0" + b, {cut, cut ? 3u : 4u, text}, true});
    cases.push_back({"a tag value of " + n, "[Event \"" + v + "\"]\n[Site \"s\"] 1. e4 1-0" + b,
                     {cut, cut ? 1u : 3u, text}, true});
    cases.push_back({"a tag value ending in an escaped quote, of " + n,
                     "[Event \"" + v.substr(1) + "\\\"\"]\n[Site \"s\"] 1. e4 1-0" + b, {cut, cut ? 1u : 3u, text}, true});
    cases.push_back({"a tag name of " + n, "[" + v + " \"v\"]\n[Site \"s\"] 1. e4 1-0" + b,
                     {cut, cut ? 0u : 3u, cut ? 0 : text}, true});
    cases.push_back({"a move token of " + n, "[Event \"A\"] 1. e4 " + v + " e5 1-0" + b,
                     {cut, cut ? 2u : 4u, cut ? 5 : text}, true});
    cases.push_back({"tags and events, " + n, glyphs(kMaxGameEvents + more), {cut, kMaxGameEvents, 5}, true});
    // A game without a result token runs to the end of the input.
    // A game without a result token runs to the end of the input; past
    // the bound it keeps its last comment in part.
    std::string runs_on = game_of(kMaxGameBytes + more, "e5 {zz}");
    const Kept kept{cut, game_items(runs_on), text};
    cases.push_back({"a game without a result token of " + n, std::move(runs_on), kept, false});
  }
  std::string ends = game_of(kMaxGameBytes, "e5 1-0");
  const Kept kept{false, game_items(ends), text};
  cases.push_back({"a game of exactly the bound, to its result token", std::move(ends) + b, kept, true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<RawGame> games = tokenize_limited(c.text, GameLimits{});
    ASSERT_EQ(games.size(), c.b_follows ? 2u : 1u);
    Kept a{games[0].cut, games[0].tags.size() + games[0].events.size(), 0};
    for (const TagPair& t : games[0].tags) a.longest = std::max({a.longest, t.name.size(), t.value.size()});
    for (const MoveEvent& e : games[0].events) a.longest = std::max(a.longest, e.text.size());
    EXPECT_EQ(a, c.a) << "cut " << a.cut << ", " << a.items << " items, longest text " << a.longest;
    if (c.b_follows) {
      EXPECT_EQ(describe(games[1]), "[Event=B] d4 ");
    }
  }
}

void expect_same_games(const std::vector<RawGame>& got, const std::vector<RawGame>& want, std::string_view text) {
  ASSERT_EQ(got.size(), want.size()) << text;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tags, want[i].tags) << "game " << i << " of " << text;
    EXPECT_EQ(got[i].events, want[i].events) << "game " << i << " of " << text;
  }
}

// Passing over the games finds exactly the boundaries reading finds: a
// tokenizer started at any boundary, over the bytes from there to any
// later boundary, reads exactly the games in between.
void expect_cuts_agree(const std::string& text, GameLimits limits) {
  const std::vector<RawGame> games = tokenize_limited(text, limits);
  MemorySource src(text);
  PgnTokenizer cutter(src, limits);
  std::vector<std::pair<std::size_t, ReadPoint>> cuts{{0, cutter.read_point()}};
  while (cutter.skip_game().value()) cuts.emplace_back(cutter.consumed(), cutter.read_point());
  ASSERT_EQ(cuts.size(), games.size() + 1) << text;
  for (std::size_t i = 0; i < games.size(); ++i) {
    for (std::size_t j : {i + 1, games.size()}) {
      const std::string part = text.substr(cuts[i].first, cuts[j].first - cuts[i].first);
      MemorySource part_src(part);
      PgnTokenizer reader(part_src, limits, cuts[i].second);
      std::vector<RawGame> got;
      while (auto g = reader.next_game().value()) got.push_back(std::move(*g));
      expect_same_games(got, std::vector<RawGame>(games.begin() + i, games.begin() + j), text);
    }
  }
}

TEST(PgnTokenizer, PassingOverGamesCutsWhereReadingEndsThem) {
  // Small bounds end games in the middle of anything, including right
  // before an escape line or a "%" that is not one.
  const GameLimits kLimits[] = {GameLimits{}, GameLimits{12, 3}, GameLimits{40, 5}, GameLimits{1 << 20, 1000, 3},
                                GameLimits{40, 5, 4}};
  for (const GameLimits& limits : kLimits) {
    for (const char* text : kTrickyStreams) expect_cuts_agree(text, limits);
    expect_cuts_agree("e4 e5 {c}%x\n d4 *", limits);
    expect_cuts_agree("e4 ; comment\n%x\nd4 *", limits);
    std::mt19937 rng(20261214);
    for (int round = 0; round < 200; ++round) expect_cuts_agree(random_pgn(rng, 60), limits);
  }
}

// Hostile input, small enough to read here with small bounds: junk between
// games is skipped and kept nowhere (no game is made of it), and no game
// consumes more bytes than its bound, however the bytes come.
TEST(PgnTokenizer, HostileInputStaysWithinOneGamesBounds) {
  const GameLimits limits{4096, 1000};
  const std::string game_a = "[Event \"A\"] 1. e4 e5 1-0\n";
  const std::string game_b = "[Event \"B\"] 1. d4 *\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> events;  // the games, by their Event tags
  } cases[] = {
      {"zero bytes only", std::string(1 << 20, '\0'), {}},
      {"zero bytes between games", game_a + std::string(1 << 20, '\0') + game_b, {"A", "B"}},
      {"control bytes and vertical tabs between games",
       game_a + std::string(100000, '\x01') + std::string(100000, '\v') + "\x7f" + game_b, {"A", "B"}},
      {"a DOS end-of-file byte after the last game", game_a + "\x1a", {"A"}},
      {"a long whitespace run between games", game_a + std::string(1 << 20, ' ') + "\n" + game_b, {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource src(c.text);
    PgnTokenizer tok(src, limits);
    std::vector<std::string> events;
    for (;;) {
      ASSERT_TRUE(tok.skip_to_game().has_value());
      const std::size_t start = tok.consumed();
      auto g = tok.next_game();
      ASSERT_TRUE(g.has_value());
      if (!*g) break;
      EXPECT_LE(tok.consumed() - start, limits.max_bytes);
      ASSERT_FALSE((*g)->tags.empty()) << "a game made of junk, " << (*g)->events.size() << " events";
      events.push_back((*g)->tags[0].value);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(tok.consumed(), c.text.size());
  }
  // A whitespace run or a ";" comment inside a game cuts the game at its
  // bound rather than being read into it whole; the rest of that game is
  // passed over, and the next game is read.
  for (const std::string& inside : {std::string(1 << 20, ' '), ";" + std::string(1 << 20, 'x') + "\n"}) {
    const std::string text = "[Event \"A\"] 1. e4 " + inside + "e5 1-0\n" + game_b;
    MemorySource src(text);
    PgnTokenizer tok(src, limits);
    std::size_t games = 0;
    for (;;) {
      ASSERT_TRUE(tok.skip_to_game().has_value());
      const std::size_t start = tok.consumed();
      if (!tok.next_game().value()) break;
      EXPECT_LE(tok.consumed() - start, limits.max_bytes) << "game " << games;
      ++games;
    }
    EXPECT_EQ(games, 2u);
    EXPECT_EQ(tok.consumed(), text.size());
  }
}

TEST(PgnText, StripMoveNumber) {
  EXPECT_EQ(strip_move_number("e4"), "e4");
  EXPECT_EQ(strip_move_number("1.e4"), "e4");
  EXPECT_EQ(strip_move_number("3...Nf6"), "Nf6");
  EXPECT_EQ(strip_move_number("12"), "12");
  EXPECT_EQ(strip_move_number("1-0x"), "1-0x");
  EXPECT_EQ(strip_move_number("12..."), std::nullopt);
}

TEST(PgnText, Windows1252) {
  EXPECT_EQ(decode_text("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(decode_text("\x96\x99\x8d"), "\xe2\x80\x93\xe2\x84\xa2\xc2\x8d");
  // Once any byte is invalid UTF-8, the whole buffer is Windows-1252.
  EXPECT_EQ(decode_text("\xc3\xa9\xff"), "\xc3\x83\xc2\xa9\xc3\xbf");
  EXPECT_EQ(decode_text("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace pgn
