/*
 * Checks move generation by counting the leaf nodes of move trees, first against fixed totals and
 * then against a local Stockfish. The second test splits the count by root move, so a mismatch
 * points to the move whose subtree differs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "rules_test_util.h"

namespace rules {
namespace {

using testing::from_fen;
using testing::uci;

constexpr const char* kKiwipete = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

// Published counts. The deepest rows take about a second in an optimised
// build.
TEST(Perft, PublishedCounts) {
  struct Case {
    const char* fen;
    int depth;
    uint64_t nodes;
  };
  const Case cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 1, 20},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 4, 197281},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6, 119060324},
      {kKiwipete, 1, 48},
      {kKiwipete, 3, 97862},
      {kKiwipete, 5, 193690690},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 6, 11030083},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 5, 15833292},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 4, 2103487},
      {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 4, 3894594},
  };
  for (const Case& c : cases) EXPECT_EQ(perft(from_fen(c.fen), c.depth), c.nodes) << c.fen << " depth " << c.depth;
}

constexpr const char* kStockfish = "/usr/games/stockfish";

// Per-move counts from Stockfish's "go perft", keyed by UCI text.
std::map<std::string, uint64_t> stockfish_divide(const std::string& fen, int depth) {
  // The doubled backslashes leave \n for the shell's printf to turn into line breaks. The FEN
  // lands inside single quotes in a format string, so it must hold no quote or percent sign. The
  // final quit ends the engine, and with it the read loop.
  const std::string cmd = "printf 'uci\\nposition fen " + fen + "\\ngo perft " + std::to_string(depth) +
                          "\\nquit\\n' | " + kStockfish + " 2>/dev/null";
  std::map<std::string, uint64_t> out;
  FILE* pipe = popen(cmd.c_str(), "r");
  // An empty map cannot equal our counts, so the caller's comparison fails.
  if (!pipe) return out;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    char move[16];
    unsigned long long n;
    // Keeps only lines such as "e2e4: 600"; both fields must be read, which skips the engine's
    // other output. The width of 15 leaves room for the closing zero in move.
    if (std::sscanf(line, "%15[a-h1-8nbrq]: %llu", move, &n) == 2) out[move] = n;
  }
  pclose(pipe);
  return out;
}

// Move-by-move agreement with Stockfish on positions full of special moves.
TEST(Perft, AgreesWithStockfishMoveByMove) {
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  const std::pair<const char*, int> cases[] = {
      {kKiwipete, 3},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 3},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 4},
      {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", 3},
      {"8/8/8/2k5/2pP4/8/B7/4K3 b - d3 0 3", 4},
      {"r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq - 0 1", 3},
      {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", 3},
  };
  for (const auto& [fen, depth] : cases) {
    const Chess pos = from_fen(fen);
    const auto expected = stockfish_divide(fen, depth);
    std::map<std::string, uint64_t> ours;
    // The root move uses up one ply, hence depth - 1.
    for (const Move& m : pos.legal_moves()) ours[uci(m)] = perft(pos.apply_raw(m), depth - 1);
    // Comparing whole maps also catches moves that only one side generates, and ignores generation
    // order.
    EXPECT_EQ(ours, expected) << fen;
  }
}

}  // namespace
}  // namespace rules
