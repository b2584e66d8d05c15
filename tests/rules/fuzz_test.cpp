// Bad text from a page or a file must give an error value, never a crash or
// a broken position. Random strings are drawn from an alphabet biased
// towards the characters the readers care about.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rules/movegen.h"
#include "rules/san.h"
#include "rules_test_util.h"

namespace rules {
namespace {

std::string random_text(std::mt19937_64& rng, std::string_view alphabet, int max_len) {
  std::string s;
  const int len = static_cast<int>(rng() % (max_len + 1));
  for (int i = 0; i < len; ++i) {
    if (rng() % 20 == 0) s += static_cast<char>(rng() % 256);  // any byte, UTF-8 or not
    else s += alphabet[rng() % alphabet.size()];
  }
  return s;
}

// Checks that a position is internally consistent and can be used.
void exercise(const Chess& pos) {
  const MoveList moves = pos.legal_moves();
  // Odd set-up positions too: the fast generator equals the definition.
  MoveList reference;
  for (const Move& m : pos.pseudo_legal_moves()) {
    const Chess after = pos.apply_raw(m);
    const auto k = after.king_of(pos.turn());
    if (k && !after.is_attacked(*k, after.turn())) reference.push_back(m);
  }
  ASSERT_EQ(testing::uci_list(moves), testing::uci_list(reference)) << write_fen(pos);
  ASSERT_EQ(MoveGen::count_legal(pos), moves.size()) << write_fen(pos);
  for (const Move& m : moves) {
    const std::string san = move_to_san(pos, m);
    ASSERT_EQ(san_to_move(pos, san), m) << write_fen(pos) << " " << san;
    ASSERT_EQ(UciMove::from_move(m).to_move(pos), m);
  }
  const auto again = parse_fen(write_fen(pos));
  ASSERT_TRUE(again.has_value()) << write_fen(pos);
  ASSERT_EQ(write_fen(*again), write_fen(pos));
  (void)pos.outcome();
  (void)pos.zobrist_hash();
}

TEST(Fuzz, FenReaderNeverBreaks) {
  std::mt19937_64 rng(1);
  const std::string_view alphabet = "pnbrqkPNBRQK12345678/ /wb-KQkqa-h3609+x\t";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_text(rng, alphabet, 60);
    const auto pos = parse_fen(text);
    if (!pos) {
      EXPECT_FALSE(pos.error().text().empty());
      continue;
    }
    ++accepted;
    exercise(*pos);
  }
  // Mutations of real FENs reach many more accepted positions.
  const std::string base = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";
  for (int i = 0; i < 5000; ++i) {
    std::string text = base;
    for (int k = 0; k < 3; ++k) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    const auto pos = parse_fen(text);
    if (pos) {
      ++accepted;
      exercise(*pos);
    }
  }
  EXPECT_GT(accepted, 100);
}

TEST(Fuzz, MoveReadersNeverBreak) {
  std::mt19937_64 rng(2);
  const std::string_view alphabet = "NBRQKPOo0-=xa1b2c3d4e5f6g7h8+#!? \t";
  const Chess positions[] = {Chess(), testing::from_fen("r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1")};
  for (int i = 0; i < 30000; ++i) {
    const std::string text = random_text(rng, alphabet, 10);
    for (const Chess& pos : positions) {
      const auto m = san_to_move(pos, text);
      if (m) {
        EXPECT_TRUE(pos.legal_moves().contains(*m)) << text;
      }
      const auto u = UciMove::from_str(text);
      if (u) {
        const auto um = u->to_move(pos);
        if (um) {
          EXPECT_TRUE(pos.legal_moves().contains(*um)) << text;
        }
      }
    }
    (void)San::from_str(text);
    (void)SanPattern::parse(text);
  }
}

}  // namespace
}  // namespace rules
