// parse_info against a table of engine output lines, and engine_fen against
// the positions that crash or mislead Stockfish.
#include <gtest/gtest.h>

#include "engine/engine.h"

namespace {

using engine::Eval;

struct InfoCase {
  const char* line;
  std::optional<Eval> expected;  // generation 9 in every case
};

Eval make(uint8_t multipv, uint8_t depth, uint8_t seldepth, std::optional<int32_t> cp, std::optional<int32_t> mate,
          uint64_t nps, std::vector<std::string> pv) {
  return Eval{9, multipv, depth, seldepth, cp, mate, nps, std::move(pv)};
}

TEST(ParseInfo, Table) {
  const InfoCase cases[] = {
      {"info depth 12 seldepth 18 multipv 2 score cp -31 nodes 1000 nps 250000 pv e2e4 e7e5",
       make(2, 12, 18, -31, std::nullopt, 250000, {"e2e4", "e7e5"})},
      {"info depth 5 score mate -3 pv a2a3", make(1, 5, 0, std::nullopt, -3, 0, {"a2a3"})},
      {"info depth 5 currmove e2e4 currmovenumber 1", std::nullopt},
      {"info string NNUE evaluation using nn-ad9b42354671.nnue enabled", std::nullopt},
      {"info depth 3 score cp abc pv e2e4", make(1, 3, 0, std::nullopt, std::nullopt, 0, {"e2e4"})},
      {"info depth 300 score cp 7", make(1, 0, 0, 7, std::nullopt, 0, {})},
      {"info multipv 0 score cp 4", make(0, 0, 0, 4, std::nullopt, 0, {})},
      {"info depth 9 score lowerbound cp 10 pv e2e4", std::nullopt},
      {"info depth 9 score cp 10 lowerbound pv e2e4", make(1, 9, 0, 10, std::nullopt, 0, {"e2e4"})},
      {"info score cp 1 pv", make(1, 0, 0, 1, std::nullopt, 0, {})},
      {"info score cp", make(1, 0, 0, std::nullopt, std::nullopt, 0, {})},
      {"info depth", std::nullopt},
      // Numbers: a leading "+", a sign only where allowed, widths.
      {"info depth +7 seldepth -7 multipv x nps +12 score cp +5", make(1, 7, 0, 5, std::nullopt, 12, {})},
      {"info nps 18446744073709551615 score cp -2147483648",
       make(1, 0, 0, INT32_MIN, std::nullopt, UINT64_MAX, {})},
      {"info nps 18446744073709551616 score cp 2147483648", make(1, 0, 0, std::nullopt, std::nullopt, 0, {})},
      {"info depth 255 seldepth 256 score cp 0", make(1, 255, 0, 0, std::nullopt, 0, {})},
      // Later keywords win; cp and mate can both be set.
      {"info depth 4 depth 6 score cp 3 score mate 2", make(1, 6, 0, 3, 2, 0, {})},
      // Any Unicode white space separates words, runs of it count once.
      {"info\u00a0depth\t\t8  score\u2003cp 12 pv  g1f3\u3000d2d4", make(1, 8, 0, 12, std::nullopt, 0, {"g1f3", "d2d4"})},
      // "mate 0" (already mated) reads as being mated, never as a zero that
      // turns into a win for whoever is to move.
      {"info depth 0 score mate 0", make(1, 0, 0, std::nullopt, -1, 0, {})},
      {"info depth 0 score mate -0", make(1, 0, 0, std::nullopt, -1, 0, {})},
      {"info depth 0 score mate +0", make(1, 0, 0, std::nullopt, -1, 0, {})},
  };
  for (const InfoCase& c : cases) {
    EXPECT_EQ(engine::parse_info(c.line, 9), c.expected) << c.line;
  }
}

TEST(EngineFen, RewritesReadablePositionsAndRefusesWhatEnginesCannotSearch) {
  struct Case {
    const char* fen;
    const char* sent;   // null: refused
    const char* error;  // the refusal's text
  } cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", nullptr},
      // Missing fields take their defaults; extra text is not passed on.
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1",
       nullptr},
      // Rights without their king and rook on the home squares are dropped
      // (Stockfish 15.1 crashes on "4k3/8/8/8/8/8/8/4K2R w Kk - 0 1").
      {"4k3/8/8/8/8/8/8/4K2R w Kk - 0 1", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", nullptr},
      {"4k3/8/8/8/8/8/8/3K3R w KQ - 0 1", "4k3/8/8/8/8/8/8/3K3R w - - 0 1", nullptr},
      {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 3 20", "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 3 20", nullptr},
      // An en-passant square no pawn can use is dropped.
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
       "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", nullptr},
      {"8/8/8/8/8/8/8/k7 w - - 0 1", nullptr, "illegal position"},
      {"garbage", nullptr, "invalid FEN: "},
      // A line break cannot travel on: our writer gives the position only.
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\nquit",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", nullptr},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -\nquit 0 1",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", nullptr},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR\nquit w KQkq - 0 1", nullptr, "invalid FEN: "},
      // The side not to move in check: the side to move could take the king.
      {"k7/1P6/8/8/8/8/8/K7 w - - 0 1", nullptr, "illegal position"},
      {"k7/8/1N6/8/8/8/8/K7 w - - 0 1", nullptr, "illegal position"},
      {"k7/8/1N6/8/8/8/8/K7 b - - 0 1", "k7/8/1N6/8/8/8/8/K7 b - - 0 1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = engine::engine_fen(c.fen);
    if (c.sent) {
      ASSERT_TRUE(r.has_value()) << c.fen << ": " << r.error().text();
      EXPECT_EQ(*r, c.sent) << c.fen;
    } else {
      ASSERT_FALSE(r.has_value()) << c.fen;
      EXPECT_EQ(r.error().code, engine::ErrorCode::InvalidFen);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.fen << ": " << r.error().text();
    }
  }
}

}  // namespace
