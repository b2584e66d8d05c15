/*
 * Pins down the order of the legal move list, the castling conditions, what playing a move does to
 * the position and how games end, then compares fast generation with a slow reference on random
 * positions. Order is tested as strictly as content, because a move can be picked by its index in
 * the list. The random tests build their reference by playing pseudo-legal moves on copies, and
 * the list, the count and the lookup by index must agree with it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rules/attacks.h"
#include "rules/movegen.h"
#include "rules/san.h"
#include "rules_test_util.h"

namespace rules {
namespace {

using testing::from_fen;
using testing::sq;
using testing::uci;
using testing::uci_list;
using Strings = std::vector<std::string>;

// Each text is resolved against the position reached so far, so the moves must be given in playing
// order and be legal there.
Chess play_uci(Chess pos, std::initializer_list<const char*> moves) {
  for (const char* u : moves) {
    auto m = UciMove::from_str(u)->to_move(pos);
    EXPECT_TRUE(m.has_value()) << u;
    pos = *pos.play(*m);
  }
  return pos;
}

// Moves of the list that start on `from`, in list order.
Strings from_square(const MoveList& moves, std::string_view from) {
  Strings out;
  for (const Move& m : moves)
    if (m.from == sq(from)) out.push_back(uci(m));
  return out;
}

// The lists are compared element by element, so a reordering fails too. Pawns come first from the
// a-file to the h-file, single step before double step, then the knights.
TEST(MoveOrder, StartPosition) {
  EXPECT_EQ(uci_list(Chess().legal_moves()),
            (Strings{"a2a3", "a2a4", "b2b3", "b2b4", "c2c3", "c2c4", "d2d3", "d2d4", "e2e3", "e2e4", "f2f3", "f2f4",
                     "g2g3", "g2g4", "h2h3", "h2h4", "b1a3", "b1c3", "g1f3", "g1h3"}));
}

TEST(MoveOrder, RepliesToKingPawn) {
  const Chess pos = play_uci(Chess(), {"e2e4"});
  // No Black pawn can capture on e3, so the double step leaves no en-passant square.
  EXPECT_EQ(pos.ep_square(), std::nullopt);
  const MoveList moves = pos.legal_moves();
  EXPECT_EQ(uci_list(moves),
            (Strings{"a7a6", "a7a5", "b7b6", "b7b5", "c7c6", "c7c5", "d7d6", "d7d5", "e7e6", "e7e5", "f7f6", "f7f5",
                     "g7g6", "g7g5", "h7h6", "h7h5", "b8a6", "b8c6", "g8f6", "g8h6"}));
  // Indexes count from zero: the a- to d-pawns fill 0 to 7, e7e6 is 8 and e7e5 is 9. The sixteen
  // pawn moves end at 15, then b8a6 and b8c6 put g8f6 at 18.
  EXPECT_EQ(moves.index_of(*san_to_move(pos, "e5")), 9u);
  EXPECT_EQ(moves.index_of(*san_to_move(pos, "c5")), 5u);
  EXPECT_EQ(moves.index_of(*san_to_move(pos, "Nf6")), 18u);
  // After 1. e4 e5 the knight moves follow the sixteen pawn moves.
  const Chess after = play_uci(pos, {"e7e5"});
  const MoveList white = after.legal_moves();
  // Seven pawns with two moves each fill 0 to 13, as e5 blocks the e-pawn. Then b1a3, b1c3 and
  // g1e2 take 14 to 16, which puts Nf3 at 17.
  EXPECT_EQ(white.index_of(*san_to_move(after, "Nf3")), 17u);
  EXPECT_EQ(white.index_of(*san_to_move(after, "Nh3")), 18u);
}

TEST(MoveOrder, EnPassantTakesTheAFileSideSlot) {
  const Chess pos = play_uci(Chess(), {"e2e4", "g8f6", "e4e5", "d7d5"});
  // Here the square is set, because the White pawn on e5 can capture on d6.
  EXPECT_EQ(pos.ep_square(), sq("d6"));
  const MoveList moves = pos.legal_moves();
  // The push comes first, then the capture towards the a-file, then the one towards the h-file. En
  // passant is not appended at the end but sits where an ordinary capture on d6 would.
  EXPECT_EQ(from_square(moves, "e5"), (Strings{"e5e6", "e5d6", "e5f6"}));
  const auto idx = moves.index_of(Move::en_passant(sq("e5"), sq("d6")));
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(uci(moves[*idx - 1]), "e5e6");
}

TEST(MoveOrder, PromotionsWithCapturesOnBothSides) {
  const MoveList moves = from_fen("n1n4k/1P6/8/8/8/8/8/4K3 w - - 0 1").legal_moves();
  // Each target square yields queen, rook, bishop, knight in that order before the next target
  // starts: first the push, then the a-file side capture, then the h-file side one.
  EXPECT_EQ(from_square(moves, "b7"), (Strings{"b7b8q", "b7b8r", "b7b8b", "b7b8n", "b7a8q", "b7a8r", "b7a8b",
                                                "b7a8n", "b7c8q", "b7c8r", "b7c8b", "b7c8n"}));
  const MoveList black = from_fen("4k3/8/8/8/8/8/6p1/4K2R b - - 0 1").legal_moves();
  EXPECT_EQ(from_square(black, "g2"), (Strings{"g2g1q", "g2g1r", "g2g1b", "g2g1n", "g2h1q", "g2h1r", "g2h1b", "g2h1n"}));
}

TEST(MoveOrder, SlidersWalkRayByRay) {
  struct Case {
    const char* fen;
    const char* from;
    Strings expected;
  };
  // Bishop rays run up-right, down-right, up-left, down-left; rook rays run right, left, up, down.
  // Each ray goes from the nearest square outwards, and a queen lists its bishop rays before its
  // rook rays.
  const Case cases[] = {
      {"4k3/8/8/8/3B4/8/8/4K3 w - - 0 1", "d4",
       {"d4e5", "d4f6", "d4g7", "d4h8", "d4e3", "d4f2", "d4g1", "d4c5", "d4b6", "d4a7", "d4c3", "d4b2", "d4a1"}},
      {"4k3/8/8/8/3R4/8/8/4K3 w - - 0 1", "d4",
       {"d4e4", "d4f4", "d4g4", "d4h4", "d4c4", "d4b4", "d4a4", "d4d5", "d4d6", "d4d7", "d4d8", "d4d3", "d4d2", "d4d1"}},
      {"4k3/8/8/8/3Q4/8/8/4K3 w - - 0 1", "d4",
       {"d4e5", "d4f6", "d4g7", "d4h8", "d4e3", "d4f2", "d4g1", "d4c5", "d4b6", "d4a7", "d4c3", "d4b2", "d4a1",
        "d4e4", "d4f4", "d4g4", "d4h4", "d4c4", "d4b4", "d4a4", "d4d5", "d4d6", "d4d7", "d4d8", "d4d3", "d4d2", "d4d1"}},
      // An enemy piece ends a ray with its capture, an own piece before it.
      {"4k3/8/5p2/8/1P1Q4/8/3N4/4K3 w - - 0 1", "d4",
       {"d4e5", "d4f6", "d4e3", "d4f2", "d4g1", "d4c5", "d4b6", "d4a7", "d4c3", "d4b2", "d4a1", "d4e4", "d4f4",
        "d4g4", "d4h4", "d4c4", "d4d5", "d4d6", "d4d7", "d4d8", "d4d3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(from_square(from_fen(c.fen).legal_moves(), c.from), c.expected) << c.fen;
}

TEST(MoveOrder, KingStepsThenKingSideThenQueenSide) {
  const MoveList moves = from_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1").legal_moves();
  const Strings all = uci_list(moves);
  // The king has five steps here, as both rooks leave d1 and f1 free, and two castling moves, so
  // the last seven entries are exactly the king's.
  const Strings tail(all.end() - 7, all.end());
  EXPECT_EQ(tail, (Strings{"e1d1", "e1f1", "e1d2", "e1e2", "e1f2", "e1g1", "e1c1"}));
  // The arguments are the king's from and to squares, then the rook's from and to squares.
  EXPECT_EQ(moves[moves.size() - 2], Move::castle(sq("e1"), sq("g1"), sq("h1"), sq("f1")));
  EXPECT_EQ(moves[moves.size() - 1], Move::castle(sq("e1"), sq("c1"), sq("a1"), sq("d1")));
}

TEST(Castling, ConditionsOfTheRules) {
  const Move queen_side = Move::castle(sq("e1"), sq("c1"), sq("a1"), sq("d1"));
  const Move king_side = Move::castle(sq("e1"), sq("g1"), sq("h1"), sq("f1"));
  struct Case {
    const char* fen;
    bool king_side;
    bool queen_side;
  };
  const Case cases[] = {
      {"1r2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", true, true},     // b1 attacked: queen side still allowed
      {"2r1k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", true, false},    // c1 attacked
      {"4k3/8/8/8/8/8/8/RN2K2R w KQ - 0 1", true, false},     // b1 occupied
      {"4rk2/8/8/8/8/8/8/R3K2R w KQ - 0 1", false, false},    // in check
      {"5rk1/8/8/8/8/8/8/R3K2R w KQ - 0 1", false, true},     // f1 attacked
      {"4k3/8/8/8/8/8/8/R3K2R w - - 0 1", false, false},      // no rights
      {"4k3/8/8/8/8/8/8/R3K2N w KQ - 0 1", false, true},      // no rook on h1
      {"4k3/8/8/8/8/8/8/n3K2R w KQ - 0 1", true, false},      // no rook of ours on a1
  };
  // Both sides are checked in every case, so a condition that blocks one side is also shown not to
  // block the other by mistake.
  for (const Case& c : cases) {
    const MoveList moves = from_fen(c.fen).legal_moves();
    EXPECT_EQ(moves.contains(king_side), c.king_side) << c.fen;
    EXPECT_EQ(moves.contains(queen_side), c.queen_side) << c.fen;
  }
  // The rights are claimed but the king stands on f1, so no castling move may be generated from
  // them.
  for (const Move& m : from_fen("4k3/8/8/8/8/8/8/R4K1R w KQ - 0 1").legal_moves()) EXPECT_FALSE(m.is_castle());
  // Black's castling mirrors White's.
  const MoveList black = from_fen("r3k2r/8/8/8/8/8/8/4K3 b kq - 0 1").legal_moves();
  EXPECT_EQ(black[black.size() - 2], Move::castle(sq("e8"), sq("g8"), sq("h8"), sq("f8")));
  EXPECT_EQ(black[black.size() - 1], Move::castle(sq("e8"), sq("c8"), sq("a8"), sq("d8")));
}

TEST(Play, CastlingRightsAndClocks) {
  const Chess start = from_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 5 9");
  // Cuts off the board and the side to move: from the first space, three characters skip that
  // space, the side letter and the next space. What remains is rights, en-passant square and both
  // clocks.
  const auto rights = [](const Chess& p) { return write_fen(p).substr(write_fen(p).find(' ') + 3); };
  const Chess rook = *start.play(Move::normal(sq("h1"), sq("h5")));
  // Leaving h1 costs only White's king-side right. The half-move clock goes from 5 to 6, and the
  // move number stays 9 because White moved.
  EXPECT_EQ(rights(rook), "Qkq - 6 9");
  const Chess capture = *start.play(Move::normal(sq("a1"), sq("a8")));
  // The rook leaves a1 and captures on a8, so both queen-side rights go at once, and the capture
  // resets the half-move clock.
  EXPECT_EQ(rights(capture), "Kk - 0 9");
  const Chess king = *start.play(Move::normal(sq("e1"), sq("e2")));
  EXPECT_EQ(rights(king), "kq - 6 9");
  const Chess castled = *start.play(Move::castle(sq("e1"), sq("g1"), sq("h1"), sq("f1")));
  EXPECT_EQ(write_fen(castled), "r3k2r/8/8/8/8/8/8/R4RK1 b kq - 6 9");
  const Chess black = *castled.play(Move::castle(sq("e8"), sq("c8"), sq("a8"), sq("d8")));
  // Castling is no capture or pawn move, so the clock runs on to 7; the move number rises to 10
  // only after Black's move.
  EXPECT_EQ(write_fen(black), "2kr3r/8/8/8/8/8/8/R4RK1 w - - 7 10");

  const Chess e4 = *Chess().play(Move::normal(sq("e2"), sq("e4")));
  EXPECT_EQ(e4.halfmove(), 0u);
  EXPECT_EQ(e4.fullmoves(), 1u);
  const Chess nf6 = *e4.play(Move::normal(sq("g8"), sq("f6")));
  EXPECT_EQ(nf6.halfmove(), 1u);
  EXPECT_EQ(nf6.fullmoves(), 2u);
  const Chess ep = play_uci(Chess(), {"e2e4", "g8f6", "e4e5", "d7d5", "e5d6"});
  // The captured pawn vanishes from d5, not from the target square d6, so the fifth rank must come
  // out empty.
  EXPECT_EQ(write_fen(ep), "rnbqkb1r/ppp1pppp/3P1n2/8/8/8/PPPP1PPP/RNBQKBNR b KQkq - 0 3");
}

TEST(Play, RefusesMovesOutsideTheLegalList) {
  // The e2 knight is pinned by the rook on e8.
  const Chess pinned = from_fen("4r1k1/8/8/8/8/8/4N3/4K3 w - - 0 1");
  // Any knight move off the e-file would open the line from e8 to the king on e1.
  EXPECT_EQ(pinned.play(Move::normal(sq("e2"), sq("c3"))), base::fail(IllegalMoveError{}));
  EXPECT_EQ(IllegalMoveError{}.debug(), "IllegalMoveError");
  const Chess castle = from_fen("4k3/8/8/8/8/8/8/4K2R w K - 0 1");
  // Castling is its own kind of move: the same king squares given as a normal move are refused,
  // even though castling is legal here.
  EXPECT_FALSE(castle.play(Move::normal(sq("e1"), sq("g1"))).has_value());
  EXPECT_TRUE(castle.play(Move::castle(sq("e1"), sq("g1"), sq("h1"), sq("f1"))).has_value());
  EXPECT_FALSE(Chess().play(Move::normal(sq("e2"), sq("e5"))).has_value());
  // This would be a fine move for Black, but White is to move.
  EXPECT_FALSE(Chess().play(Move::normal(sq("e7"), sq("e5"))).has_value());
}

TEST(GameEnd, MateStalemateAndMissingKing) {
  const Chess mate = from_fen("7k/6Q1/5K2/8/8/8/8/8 b - - 0 1");
  EXPECT_TRUE(mate.legal_moves().empty());
  EXPECT_TRUE(mate.in_check());
  EXPECT_TRUE(mate.is_game_over());
  EXPECT_EQ(mate.outcome(), (Outcome{Color::White}));
  const Chess stalemate = from_fen("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1");
  // An Outcome without a winner is a draw, while an empty optional, as for the start position
  // below, means the game goes on.
  EXPECT_EQ(stalemate.outcome(), (Outcome{std::nullopt}));
  EXPECT_EQ(Chess().outcome(), std::nullopt);
  EXPECT_FALSE(Chess().is_game_over());

  Board b;
  b.set_piece_at(sq("e8"), Piece{Color::Black, Role::King});
  b.set_piece_at(sq("a2"), Piece{Color::White, Role::Pawn});
  // Built from parts to get a White side with no king at all. No move can then be legal, yet the
  // pseudo-legal list still holds a2a3 and a2a4.
  const Chess kingless = Chess::from_parts(b, Color::White, Bitboard(), std::nullopt, 0, 1);
  EXPECT_TRUE(kingless.legal_moves().empty());
  EXPECT_FALSE(kingless.in_check());
  EXPECT_EQ(kingless.outcome(), (Outcome{std::nullopt}));
  EXPECT_EQ(kingless.pseudo_legal_moves().size(), 2u);
}

TEST(SetUpPositions, OddBoardsFollowTheSameRules) {
  // The side not to move stands in check: taking its king is legal.
  const Chess exposed = from_fen("4k3/8/8/8/8/8/8/4R1K1 w - - 0 1");
  EXPECT_TRUE(exposed.legal_moves().contains(Move::normal(sq("e1"), sq("e8"))));
  // Two White kings: only the lowest one counts for check.
  const Chess kings = from_fen("4k3/8/8/8/8/8/8/K3K3 w - - 0 1");
  EXPECT_EQ(kings.king_of(Color::White), sq("a1"));
  EXPECT_FALSE(kings.legal_moves().empty());
  // Pawns on the first and last ranks.
  const Chess pawns = from_fen("P3k3/8/8/8/8/8/8/p3K2p w - - 0 1");
  // A White pawn on a8 has no square ahead, so it must yield no moves rather than run off the
  // board.
  EXPECT_EQ(from_square(pawns.legal_moves(), "a8"), Strings{});
}

// Picking one move by its index must give the move of the whole list at
// that index, and nothing past its end (stored games are replayed so).
void expect_indexed_like_list(const Chess& pos, const MoveList& legal) {
  for (size_t i = 0; i < legal.size(); ++i) {
    const auto picked = MoveGen::legal_at(pos, i);
    ASSERT_TRUE(picked.has_value()) << write_fen(pos) << " index " << i;
    ASSERT_EQ(*picked, legal[i]) << write_fen(pos) << " index " << i;
  }
  for (size_t i = legal.size(); i < legal.size() + 3; ++i) {
    ASSERT_FALSE(MoveGen::legal_at(pos, i).has_value()) << write_fen(pos) << " index " << i;
  }
  // An index cut down to one byte would wrap onto the last move: with 20 moves, 275 becomes 19.
  ASSERT_FALSE(pos.legal_move_at(255 + legal.size()).has_value()) << write_fen(pos);
}

// Fast legal generation must equal the rule's definition: the pseudo-legal
// list filtered by playing every move on a copy. Random games also reach
// pins, checks and en-passant captures.
TEST(LegalFilter, MatchesDefinitionOnRandomGames) {
  const char* starts[] = {
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
      "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
      "4k3/8/8/8/8/8/8/K3K2R w K - 0 1",
      "4k3/8/8/8/8/8/8/QQQQKQQQ w - - 0 1",
  };
  uint64_t seed = 12345;
  auto next = [&] {
    // A fixed seed makes every run play the same games. The shift drops the low bits, which repeat
    // with short periods in this kind of generator.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (const char* fen : starts) {
    for (int game = 0; game < 40; ++game) {
      Chess pos = from_fen(fen);
      for (int ply = 0; ply < 120; ++ply) {
        MoveList reference;
        for (const Move& m : pos.pseudo_legal_moves()) {
          const Chess after = pos.apply_raw(m);
          // After the move the turn has passed to the opponent, so the king looked up is the
          // mover's and the attacker is after.turn(). A move that leaves no king of the mover is
          // dropped as well.
          const auto k = after.king_of(pos.turn());
          if (k && !after.is_attacked(*k, after.turn())) reference.push_back(m);
        }
        const MoveList legal = pos.legal_moves();
        ASSERT_EQ(uci_list(legal), uci_list(reference)) << write_fen(pos);
        ASSERT_EQ(MoveGen::count_legal(pos), legal.size()) << write_fen(pos);
        expect_indexed_like_list(pos, legal);
        // Must come before the draw below, which would otherwise take a remainder by zero.
        if (legal.empty()) break;
        pos = pos.apply_raw(legal[next() % legal.size()]);
      }
    }
  }
}


// Random set-up boards: any pieces anywhere (pawns on the back ranks, extra
// kings, kings in contact, the side not to move in check), all castling
// rights and a random en-passant square.
TEST(LegalFilter, MatchesDefinitionOnRandomSetUps) {
  std::mt19937_64 rng(99);
  for (int n = 0; n < 20000; ++n) {
    Board b;
    // Gives 2 to 25 placements. The first two always use role value 5, since a remainder by 1 is
    // 0; later ones use 0 to 5.
    const int pieces = 2 + static_cast<int>(rng() % 24);
    for (int i = 0; i < pieces; ++i)
      b.set_piece_at(Square(static_cast<int>(rng() % 64)),
                     Piece{static_cast<Color>(rng() % 2), static_cast<Role>(rng() % (i < 2 ? 1 : 6) + (i < 2 ? 5 : 0))});
    const Color turn = static_cast<Color>(rng() % 2);
    std::optional<Square> ep;
    // Squares count eight to a rank, so White to move gets 40 to 47, a6 to h6, and Black 16 to 23,
    // a3 to h3. No pawn need stand in front of it.
    if (rng() % 2) ep = Square((turn == Color::White ? 5 : 2) * 8 + static_cast<int>(rng() % 8));
    // Bits 0, 7, 56 and 63 are the corners a1, h1, a8 and h8, set whether or not rooks and kings
    // are in place.
    const Bitboard all_rights(0x8100000000000081ULL);
    const Chess pos = Chess::from_parts(b, turn, all_rights, ep, 0, 1);
    MoveList reference;
    for (const Move& m : pos.pseudo_legal_moves()) {
      const Chess after = pos.apply_raw(m);
      const auto k = after.king_of(pos.turn());
      if (k && !after.is_attacked(*k, after.turn())) reference.push_back(m);
    }
    const MoveList legal = pos.legal_moves();
    ASSERT_EQ(uci_list(legal), uci_list(reference)) << write_fen(pos);
    ASSERT_EQ(MoveGen::count_legal(pos), legal.size()) << write_fen(pos);
    expect_indexed_like_list(pos, legal);
  }
}

}  // namespace
}  // namespace rules
