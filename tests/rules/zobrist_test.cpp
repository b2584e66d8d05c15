/*
 * Checks the position hash at three levels: fixed keys in the table, fixed hashes of whole
 * positions, and the difference a single change makes. The last test then compares the key updated
 * by a move with a full recomputation, so the shortcut is held to the same result as the slow way.
 */
#include <gtest/gtest.h>

#include <random>

#include "rules/zobrist.h"
#include "rules_test_util.h"

namespace rules {
namespace {

using testing::from_fen;

TEST(Zobrist, TableConstants) {
  const zobrist::Keys& k = zobrist::keys();
  EXPECT_EQ(k.pieces[0], 0x05EAE5061BE5B0D9ULL);
  EXPECT_EQ(k.piece(Color::White, Role::Pawn, Square(0)), 0x05EAE5061BE5B0D9ULL);
  EXPECT_EQ(k.side, 0x812719DD3C8B3B66ULL);
  EXPECT_EQ(k.castling[0], 0xED520FC9AB1D9A43ULL);
  EXPECT_EQ(k.castling[1], 0x927AE0A6025868CCULL);
  EXPECT_EQ(k.castling[2], 0x82A061B1699E6FE7ULL);
  EXPECT_EQ(k.castling[3], 0xCE30ACA3B80A9527ULL);
  EXPECT_EQ(k.en_passant[0], 0x0023A54B7F59FC56ULL);
  EXPECT_EQ(k.en_passant[7], 0x128F01FD736C5410ULL);
}

// Squares count from a1 along the ranks, so 12 is e2 (8 + 4) and 28 is e4 (24 + 4).
TEST(Zobrist, PositionKeys) {
  EXPECT_EQ(Chess().zobrist_hash(), 0x0936718CB6D07DC7ULL);
  const Chess e4 = from_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  EXPECT_EQ(e4.zobrist_hash(), 0x3471C33B09FB9B31ULL);
  // The same position reached by playing the move: e3 is not kept.
  const Chess played = *Chess().play(Move::normal(Square(12), Square(28)));
  EXPECT_EQ(played.zobrist_hash(), 0x3471C33B09FB9B31ULL);
  EXPECT_EQ(from_fen("4k3/8/8/8/8/8/8/4K3 w - - 0 1").zobrist_hash(), 0xE0BAA30C79E5A6ABULL);
}

// Terms combine by XOR, so dropping one right changes the hash by exactly its key. The castling
// keys run in the order K, Q, k, q, and the move counters do not enter. The en passant key goes by
// file, with d as 3.
TEST(Zobrist, TermsEnterExactlyByTheirKeys) {
  const zobrist::Keys& k = zobrist::keys();
  const uint64_t full = from_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1").zobrist_hash();
  EXPECT_EQ(from_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 17 40").zobrist_hash(), full);
  EXPECT_EQ(from_fen("r3k2r/8/8/8/8/8/8/R3K2R w Qkq - 0 1").zobrist_hash(), full ^ k.castling[0]);
  EXPECT_EQ(from_fen("r3k2r/8/8/8/8/8/8/R3K2R w Kkq - 0 1").zobrist_hash(), full ^ k.castling[1]);
  EXPECT_EQ(from_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQq - 0 1").zobrist_hash(), full ^ k.castling[2]);
  EXPECT_EQ(from_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQk - 0 1").zobrist_hash(), full ^ k.castling[3]);
  EXPECT_EQ(from_fen("r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1").zobrist_hash(), full ^ k.side);
  const uint64_t no_ep = from_fen("4k3/8/8/3pP3/8/8/8/4K3 w - - 0 1").zobrist_hash();
  EXPECT_EQ(from_fen("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1").zobrist_hash(), no_ep ^ k.en_passant[3]);
}

}  // namespace
}  // namespace rules

namespace rules {
namespace {

// The key carried move by move equals the key computed from scratch, for
// every legal move (captures, promotions, castles, en passant, lost rights)
// of every position of random games and of positions rich in special moves.
TEST(Zobrist, KeyAfterMoveMatchesFullHash) {
  // hash_after needs the positions on both sides of the move, so apply_raw builds a new one and
  // leaves pos as it was for the next move.
  auto check_all = [](const Chess& pos) {
    const uint64_t key = zobrist::hash(pos);
    for (const Move& m : pos.legal_moves()) {
      const Chess after = pos.apply_raw(m);
      ASSERT_EQ(zobrist::hash_after(key, pos, m, after), zobrist::hash(after)) << testing::uci(m);
    }
  };
  // The first position lets White castle on both sides; the third has an en passant capture open
  // on f6.
  for (const char* fen : {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
                          "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
                          "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3"}) {
    check_all(testing::from_fen(fen));
    // A failed ASSERT leaves only the lambda, so the test has to stop itself here.
    if (HasFatalFailure()) return;
  }
  // The fixed seed replays the same games on each run.
  std::mt19937_64 rng(11);
  for (int game = 0; game < 100; ++game) {
    Chess pos;
    for (int ply = 0; ply < 200; ++ply) {
      check_all(pos);
      if (HasFatalFailure()) return;
      const MoveList legal = pos.legal_moves();
      // Mate or stalemate ends the game early; an empty list would also make the modulo below
      // divide by zero.
      if (legal.empty()) break;
      pos.play_unchecked(legal[rng() % legal.size()]);
    }
  }
}

}  // namespace
}  // namespace rules
