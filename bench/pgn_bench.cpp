// Reading PGN text into games (tokenizer and builder, no replay), passing
// over games as the import's feed cuts them, the feed itself with 1 to 8
// parser threads, and the stored game-tree record, over an in-memory text
// of many games.
#include <benchmark/benchmark.h>

#include <string>

#include "core/records.h"
#include "pgn/game_reader.h"
#include "store/internal/game_feed.h"

namespace {

// One game of 49 plies without comments or variations. The blank line at the end separates it from
// the next copy when corpus() joins them.
constexpr const char* kPlain =
    "[Event \"Bench\"]\n[Site \"Marolin\"]\n[Date \"2024.01.01\"]\n[Round \"1\"]\n[White \"Player A\"]\n"
    "[Black \"Player B\"]\n[Result \"1-0\"]\n[WhiteElo \"2400\"]\n[BlackElo \"2380\"]\n[ECO \"C92\"]\n\n"
    "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Ba4 Nf6 5. O-O Be7 6. Re1 b5 7. Bb3 d6 8. c3 O-O 9. h3 Nb8 10. d4\n"
    "Nbd7 11. Nbd2 Bb7 12. Bc2 Re8 13. Nf1 Bf8 14. Ng3 g6 15. a4 c5 16. d5 c4 17. Bg5 h6 18. Be3 Nc5\n"
    "19. Qd2 h5 20. Bg5 Be7 21. Ra3 Nfd7 22. Bh6 Ng4 23. Bxf8 Kxf8 24. hxg4 hxg4 25. Nh2 1-0\n\n";
// Its main line has 20 plies; around it stand comments, numeric glyphs and a variation nested in
// another, which the plain game lacks.
constexpr const char* kAnnotated =
    "[Event \"Bench\"]\n[White \"A\"]\n[Black \"B\"]\n[Result \"0-1\"]\n\n"
    "{Opening comment} 1. d4 Nf6 2. c4 e6 3. Nc3 Bb4 $1 {The Nimzo-Indian.} 4. Qc2 (4. e3 O-O 5. Bd3 d5\n"
    "(5... c5 6. Nf3 $5)) 4... O-O 5. a3 Bxc3+ 6. Qxc3 b6 7. Bg5 Bb7 8. f3 h6 9. Bh4 d5 10. e3 Nbd7 0-1\n\n";

std::string corpus(int games, bool annotated) {
  std::string text;
  // The whole `annotated && i % 10 == 0` is the condition of the choice, so 2000 games hold 200
  // annotated ones, starting with the first.
  for (int i = 0; i < games; ++i) text += annotated && i % 10 == 0 ? kAnnotated : kPlain;
  return text;
}

// The text is built once, outside the timed loop. Each iteration reads it to the end, where
// next_game() gives an empty result; value() throws if reading fails.
void read_games(benchmark::State& state, bool annotated) {
  const std::string text = corpus(2000, annotated);
  for (auto _ : state) {
    // Reading uses the source up, so every iteration needs a fresh source and reader.
    pgn::MemorySource src(text);
    pgn::GameReader reader(src);
    std::size_t sans = 0;
    while (auto g = reader.next_game().value()) sans += g->sans.size();
    benchmark::DoNotOptimize(sans);
  }
  // This count must match the one given to corpus(), or the reported rate is wrong.
  state.SetItemsProcessed(state.iterations() * 2000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ReadPlainGames(benchmark::State& state) { read_games(state, false); }
void BM_ReadGamesOneInTenAnnotated(benchmark::State& state) { read_games(state, true); }

// What the feed's cutter costs a game: the tokenizer passing over it.
void BM_PassOverPlainGames(benchmark::State& state) {
  const std::string text = corpus(2000, false);
  for (auto _ : state) {
    pgn::MemorySource src(text);
    pgn::PgnTokenizer tokenizer(src);
    std::size_t games = 0;
    while (tokenizer.skip_game().value()) ++games;
    benchmark::DoNotOptimize(games);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The import's feed taking games as fast as it hands them on.
void BM_FeedPlainGames(benchmark::State& state) {
  constexpr int kGames = 20000;
  const std::string text = corpus(kGames, false);
  for (auto _ : state) {
    pgn::MemorySource src(text);
    // The benchmark argument sets the number of parser threads. The feed is made and destroyed
    // inside the loop, so its setup and shutdown count towards the time.
    store::GameFeed feed(src, 50000, static_cast<std::size_t>(state.range(0)));
    std::size_t sans = 0;
    while (auto g = feed.next().value()) sans += g->sans.size();
    benchmark::DoNotOptimize(sans);
  }
  state.SetItemsProcessed(state.iterations() * kGames);
}

void BM_GameTreeRecordRoundTrip(benchmark::State& state) {
  pgn::MemorySource src(kAnnotated);
  pgn::GameReader reader(src);
  // Copies the tree out, since the game that holds it is a temporary gone after this statement.
  // Parsing stays outside the timing.
  const core::GameTree tree = *reader.next_game().value()->tree;
  for (auto _ : state) {
    std::vector<uint8_t> bytes = core::encode_game_tree(tree);
    benchmark::DoNotOptimize(core::decode_game_tree(bytes));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadPlainGames);
BENCHMARK(BM_ReadGamesOneInTenAnnotated);
BENCHMARK(BM_PassOverPlainGames);
// Wall time is used because the parsing runs on other threads, whose work the main thread's CPU
// time would not show.
BENCHMARK(BM_FeedPlainGames)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameTreeRecordRoundTrip);

}  // namespace

BENCHMARK_MAIN();
