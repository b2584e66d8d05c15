// The game feed against the serial reader: the same games in the same
// order, then the same end or the same read failure, whatever the chunk
// size, the number of parser threads and the way the source hands over
// its bytes.
#include "store/internal/game_feed.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "pgn/tricky_streams.h"
#include "store/internal/keeping_source.h"
#include "test_support.h"

namespace store {
namespace {

// Hands over its text in reads of at most `step` bytes, then ends or fails.
class StepSource final : public pgn::ByteSource {
 public:
  StepSource(std::string_view text, size_t step, bool fails) : text_(text), step_(step), fails_(fails) {}
  base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (fails_) return base::fail(pgn::IoError{"disk gone"});
      return size_t{0};
    }
    n = std::min({n, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  size_t handed_over() const { return pos_; }

 private:
  std::string_view text_;
  size_t step_;
  bool fails_;
  size_t pos_ = 0;
};

// A stream's games and how it ended.
struct Outcome {
  std::vector<pgn::ParsedGame> games;
  std::optional<std::string> error;
};

Outcome read_serially(pgn::ByteSource& source, pgn::GameLimits limits = {}) {
  pgn::GameReader reader(source, limits);
  Outcome out;
  for (;;) {
    auto next = reader.next_game();
    if (!next) out.error = next.error().message;
    if (!next || !*next) return out;
    out.games.push_back(std::move(**next));
  }
}

Outcome read_through_feed(pgn::ByteSource& source, size_t ahead, size_t parsers, pgn::GameLimits limits = {}) {
  GameFeed feed(source, ahead, parsers, limits);
  Outcome out;
  for (;;) {
    auto next = feed.next();
    if (!next) out.error = next.error().message;
    if (!next || !*next) break;
    out.games.push_back(std::move(**next));
  }
  // Asking again after the end answers the same.
  auto again = feed.next();
  EXPECT_EQ(again.has_value(), !out.error);
  if (again) {
    EXPECT_FALSE(again->has_value());
  }
  return out;
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
  ASSERT_EQ(got.games.size(), want.games.size()) << what;
  for (size_t i = 0; i < got.games.size(); ++i) {
    EXPECT_EQ(got.games[i].meta, want.games[i].meta) << "game " << i << ", " << what;
    EXPECT_EQ(got.games[i].sans, want.games[i].sans) << "game " << i << ", " << what;
    EXPECT_EQ(got.games[i].tree, want.games[i].tree) << "game " << i << ", " << what;
    EXPECT_EQ(got.games[i].cut, want.games[i].cut) << "game " << i << ", " << what;
  }
  EXPECT_EQ(got.error, want.error) << what;
}

// Every way of feeding `text`: chunks of one game up to whole batches, one
// parser or several, bytes handed over one at a time or in large reads,
// the stream ending or failing after its last byte.
void expect_feed_reads_as_serial(const std::string& text, const std::string& name, pgn::GameLimits limits = {}) {
  struct Way {
    size_t ahead;
    size_t parsers;
    size_t step;
  };
  const Way ways[] = {{1, 1, 1 << 20}, {1, 4, 1}, {3, 2, 7}, {50, 4, 8192}, {50000, 0, 1 << 20}};
  for (bool fails : {false, true}) {
    StepSource serial_source(text, 1 << 20, fails);
    const Outcome want = read_serially(serial_source, limits);
    for (const Way& way : ways) {
      StepSource source(text, way.step, fails);
      expect_same(read_through_feed(source, way.ahead, way.parsers, limits), want,
                  fmt::format("{} (ahead {}, parsers {}, reads of {}, {})", name, way.ahead, way.parsers, way.step,
                              fails ? "failing" : "ending"));
    }
  }
}

TEST(GameFeed, TrickyStreamsReadAsSerially) {
  std::string all;
  for (const char* text : pgn::testing::kTrickyStreams) {
    expect_feed_reads_as_serial(text, fmt::format("\"{}\"", text));
    all += text;
    all += "\n";
  }
  expect_feed_reads_as_serial(all, "all tricky streams");
  std::mt19937 rng(41);
  for (int round = 0; round < 20; ++round)
    expect_feed_reads_as_serial(pgn::testing::random_pgn(rng, 300), fmt::format("random text {}", round));
}

// Games cut at their bounds: the rest of the cut game is passed over in the
// feed as in the serial reader, whatever the bounds.
TEST(GameFeed, CutGamesReadAsSerially) {
  const std::string x(60, 'x');
  const std::string cut_texts[] = {
      "[Event \"A\"] 1. e4 {" + x + "} e5 2. Nf3 1-0\n[Event \"B\"] 1. d4 *\n",
      "[Event \"A\"] 1. e4 " + x + " e5 1-0\n[Event \"B\"] 1. d4 *\n",
      "[Event \"A" + x + "\"]\n[Site \"s\"] 1. e4 1-0\n[Event \"B\"] 1. d4 *\n",
      "[Event \"A\"] 1. e4 ;" + x + "\n e5 1-0\n[Event \"B\"] 1. d4 *\n",
      "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Ba4 Nf6 5. O-O Be7\n[Event \"B\"] 1. d4 *\n",
  };
  const pgn::GameLimits kLimits[] = {pgn::GameLimits{12, 3}, pgn::GameLimits{40, 5, 4},
                                     pgn::GameLimits{1 << 20, 1000, 3}, pgn::GameLimits{1 << 20, 1000, 16}};
  std::mt19937 rng(57);
  for (const pgn::GameLimits& limits : kLimits) {
    const std::string bounds = fmt::format("bounds {}/{}/{}", limits.max_bytes, limits.max_events, limits.max_text);
    std::string all;
    for (const std::string& text : cut_texts) {
      expect_feed_reads_as_serial(text, fmt::format("\"{}\", {}", text, bounds), limits);
      all += text;
    }
    for (const char* text : pgn::testing::kTrickyStreams) all += std::string(text) + "\n";
    expect_feed_reads_as_serial(all, "all cut and tricky streams, " + bounds, limits);
    for (int round = 0; round < 5; ++round)
      expect_feed_reads_as_serial(pgn::testing::random_pgn(rng, 300), fmt::format("random text {}, {}", round, bounds),
                                  limits);
  }
}

// `head`, then `run` bytes of `fill` made up as they are read (the test
// never holds them), then `tail`. `on_read` runs before every read.
class MadeUpRun final : public pgn::ByteSource {
 public:
  MadeUpRun(std::string head, std::string_view fill, size_t run, std::string tail)
      : head_(std::move(head)), fill_(fill), run_(run), tail_(std::move(tail)) {}
  base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override {
    if (on_read) on_read();
    size_t done = 0;
    for (; done < n && pos_ < head_.size() + run_ + tail_.size(); ++done, ++pos_) {
      if (pos_ < head_.size()) buf[done] = uint8_t(head_[pos_]);
      else if (pos_ < head_.size() + run_) buf[done] = uint8_t(fill_[(pos_ - head_.size()) % fill_.size()]);
      else buf[done] = uint8_t(tail_[pos_ - head_.size() - run_]);
    }
    return done;
  }
  size_t size() const { return head_.size() + run_ + tail_.size(); }

  std::function<void()> on_read;

 private:
  std::string head_;
  std::string_view fill_;
  size_t run_;
  std::string tail_;
  size_t pos_ = 0;
};

// Game A, then `run` bytes of whitespace and junk, then game B.
class RunBetweenGames {
 public:
  static constexpr std::string_view kA = "[Event \"A\"] 1. e4 e5 1-0\n", kB = "[Event \"B\"] 1. d4 *\n";
  static constexpr std::string_view kFill = " \t\r\n\v\x01\x1a\n%escape line\n";
  static MadeUpRun source(size_t run) { return MadeUpRun(std::string(kA), kFill, run, std::string(kB)); }
};

// The cutter's source keeps the games' bytes for the parsers, but not what
// lies between them: a small gzip of a long whitespace run made the import
// hold all of it.
TEST(GameFeed, WhatLiesBetweenGamesIsNotKept) {
  const size_t run = size_t{64} << 20;
  MadeUpRun source = RunBetweenGames::source(run);
  KeepingSource kept(source);
  pgn::PgnTokenizer tokenizer(kept);
  kept.watch(tokenizer);
  const pgn::ReadPoint from = tokenizer.read_point();
  size_t peak = 0;
  for (;;) {
    kept.begin_skip(tokenizer.consumed());
    ASSERT_TRUE(tokenizer.skip_to_game().has_value());
    peak = std::max(peak, kept.kept_bytes());
    kept.end_skip(tokenizer.read_point().at_line_start);
    if (!tokenizer.skip_game().value()) break;
  }
  EXPECT_EQ(tokenizer.consumed(), RunBetweenGames::kA.size() + run + RunBetweenGames::kB.size());
  EXPECT_LT(peak, size_t{64} << 10) << "the run between the games was kept";
  // The bytes kept still read as the two games.
  const std::string text = kept.take(tokenizer.consumed());
  EXPECT_LT(text.size(), size_t{100});
  pgn::MemorySource replay(text);
  pgn::PgnTokenizer reader(replay, {}, from);
  std::vector<std::string> events;
  while (auto game = reader.next_game().value()) events.push_back(game->tags.at(0).value);
  EXPECT_EQ(events, (std::vector<std::string>{"A", "B"}));
}

// A comment far beyond the text bound (what a small gzip can hold) cuts its
// game; the cutter's source keeps the game up to the cut and drops the rest
// of it as it passes over it, and the import gets the cut game and the next.
TEST(GameFeed, TheRestOfACutGameIsNotKept) {
  const pgn::GameLimits limits{size_t{1} << 20, 1000, 4096};
  const size_t run = size_t{64} << 20;
  MadeUpRun source("[Event \"A\"] 1. e4 {", "lorem ipsum ", run, "} e5 2. Nf3 1-0\n[Event \"B\"] 1. d4 *\n");
  KeepingSource kept(source);
  size_t peak = 0;
  source.on_read = [&] { peak = std::max(peak, kept.kept_bytes()); };
  pgn::PgnTokenizer tokenizer(kept, limits);
  kept.watch(tokenizer);
  for (;;) {
    kept.begin_skip(tokenizer.consumed());
    ASSERT_TRUE(tokenizer.skip_to_game().has_value());
    kept.end_skip(tokenizer.read_point().at_line_start);
    if (!tokenizer.skip_game().value()) break;
  }
  EXPECT_EQ(tokenizer.consumed(), source.size());
  EXPECT_LT(peak, size_t{64} << 10) << "the rest of the cut game was kept";
  const std::string text = kept.take(tokenizer.consumed());
  // The kept bytes hold no rest of the cut game: read as the feed's parsers
  // read them.
  pgn::MemorySource replay(text);
  pgn::PgnTokenizer reader(replay, limits, {}, pgn::CutRests::Removed);
  std::vector<pgn::ParsedGame> games;
  while (auto game = reader.next_game().value()) games.push_back(pgn::build_parsed_game(std::move(*game)));
  ASSERT_EQ(games.size(), 2u);
  EXPECT_TRUE(games[0].cut);
  EXPECT_EQ(games[0].sans, std::vector<rules::San>{rules::San::from_str("e4").value()});
  ASSERT_TRUE(games[0].tree.has_value());
  EXPECT_EQ(games[0].tree->root.at(0).comment->size(), 4096u);
  EXPECT_FALSE(games[1].cut);
  EXPECT_EQ(games[1].meta.event, "B");
}

TEST(GameFeed, GeneratedGamesReadAsSerially) {
  const std::string text = testing::random_games(600, 5, 40);
  expect_feed_reads_as_serial(text, "generated games");
  // The stream failing in the middle of a game, and right after one.
  const size_t mid_game = text.find("1. ", text.size() / 3) + 5;
  expect_feed_reads_as_serial(text.substr(0, mid_game), "cut in a game");
  const size_t after_game = text.find("*\n", text.size() / 2) + 1;
  expect_feed_reads_as_serial(text.substr(0, after_game), "cut after a game");
}

void write_gzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(f), Z_OK);
}

TEST(GameFeed, GzipFilesReadAsSerially) {
  testing::TempDir dir;
  const std::string whole = dir.file("games.pgn.gz");
  write_gzip(whole, testing::random_games(300, 8, 30));
  // The same file cut short: zlib reports the truncated stream as an error.
  const std::string truncated = dir.file("truncated.pgn.gz");
  std::filesystem::copy_file(whole, truncated);
  std::filesystem::resize_file(truncated, std::filesystem::file_size(whole) / 2);
  for (const std::string& path : {whole, truncated}) {
    auto serial_source = pgn::GzipFileSource::open(path).value();
    const Outcome want = read_serially(*serial_source);
    EXPECT_EQ(want.error.has_value(), path == truncated);
    for (size_t ahead : {size_t{2}, size_t{50000}}) {
      auto source = pgn::GzipFileSource::open(path).value();
      expect_same(read_through_feed(*source, ahead, 3), want, path);
    }
  }
}

TEST(GameFeed, DroppingTheFeedStopsReading) {
  // The import drops the feed when the caller cancels: the cutter must stop
  // within about the games it may keep ahead, not read the stream to its
  // end, and the destructor must not wait for it to.
  const std::string text = testing::random_games(3000, 12, 40);
  for (size_t taken : {size_t{0}, size_t{5}}) {
    StepSource source(text, 4096, false);
    {
      GameFeed feed(source, 20, 4);
      for (size_t i = 0; i < taken; ++i) ASSERT_TRUE(feed.next().value().has_value());
    }
    EXPECT_LT(source.handed_over(), text.size() / 10) << "taken " << taken;
  }
}

}  // namespace
}  // namespace store
