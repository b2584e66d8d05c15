/*
 * Reads and writes chess moves as SAN and UCI text on fixed positions and checks the results. SAN
 * reading goes through resolve, which folds success and failure into one string, so tables can
 * hold good and bad input side by side. SAN writing starts from a Move built by hand and compares
 * the text. UCI text is parsed without a position first, and only then matched against one, so its
 * two stages are tested apart.
 */
#include <gtest/gtest.h>

#include "rules/san.h"
#include "rules_test_util.h"

namespace rules {
namespace {

using testing::from_fen;
using testing::sq;
using testing::uci;

// The error carries text, often just the input: "e5" for White at the start gives "error: e5",
// while an ambiguous move gets a prefix before it.
std::string resolve(const Chess& pos, std::string_view san) {
  auto m = san_to_move(pos, san);
  return m ? uci(*m) : "error: " + m.error();
}

TEST(San, ReadingTableInStartPosition) {
  const Chess start;
  struct Case {
    const char* san;
    const char* result;
  };
  // Unknown characters are skipped rather than refused: in "nf3" the small n is no piece letter,
  // so a pawn goes to f3. An origin digit does bind, even off the board: no knight stands on rank
  // 0 or 9, so "N0f3" and "N9f3" fail. "Nxf3" fails because f3 is empty.
  const Case cases[] = {
      {"e4", "e2e4"},     {"e4!?", "e2e4"},   {"  e4 ", "e2e4"},  {"e2e4", "e2e4"},      {"e2-e4", "e2e4"},
      {"Pe4", "e2e4"},    {"Nf3", "g1f3"},    {"Ng1f3", "g1f3"},  {"Ngf3", "g1f3"},      {"N1f3", "g1f3"},
      {"Ng1-f3", "g1f3"}, {"Nf3+!?", "g1f3"}, {"nf3", "f2f3"},    {"Nxf3", "error: Nxf3"}, {"e5", "error: e5"},
      {"", "error: "},    {"N", "error: N"},  {"x", "error: x"},  {"e4=", "e2e4"},       {"O-O", "error: O-O"},
      {"N0f3", "error: N0f3"}, {"N9f3", "error: N9f3"}, {"e9", "error: e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(start, c.san), c.result) << c.san;
}

TEST(San, Promotions) {
  const Chess pos = from_fen("r3k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
  EXPECT_EQ(resolve(pos, "bxa8=Q"), "b7a8q");
  EXPECT_EQ(resolve(pos, "bxa8=N+"), "b7a8n");
  // Without '=' the last two characters, "8Q", are taken as the target, which is no square.
  EXPECT_EQ(resolve(pos, "bxa8Q"), "error: bxa8Q");
  EXPECT_EQ(resolve(pos, "bxa8=q"), "error: bxa8=q");
  EXPECT_EQ(resolve(pos, "b8=Q"), "b7b8q");
  EXPECT_EQ(resolve(pos, "b8"), "error: b8");
  // The new queen checks the king on e8 along the empty squares b8 to d8; a knight on b8 does not
  // attack e8.
  EXPECT_EQ(move_to_san(pos, Move::normal(sq("b7"), sq("a8"), Role::Queen)), "bxa8=Q+");
  EXPECT_EQ(move_to_san(pos, Move::normal(sq("b7"), sq("b8"), Role::Knight)), "b8=N");
}

TEST(San, DisambiguationBothWays) {
  const Chess knights = from_fen("4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1");
  EXPECT_EQ(resolve(knights, "Nd2"), "error: ambiguous SAN: Nd2");
  EXPECT_EQ(resolve(knights, "Nbd2"), "b1d2");
  EXPECT_EQ(resolve(knights, "Nfd2"), "f3d2");
  EXPECT_EQ(move_to_san(knights, Move::normal(sq("b1"), sq("d2"))), "Nbd2");
  EXPECT_EQ(move_to_san(knights, Move::normal(sq("f3"), sq("d2"))), "Nfd2");
  EXPECT_EQ(move_to_san(knights, Move::normal(sq("b1"), sq("c3"))), "Nc3");

  // Both rooks stand on the a-file, so a file letter would not tell them apart and the rank is
  // written.
  const Chess rooks = from_fen("4k3/8/8/R7/8/8/8/R3K3 w - - 0 1");
  EXPECT_EQ(move_to_san(rooks, Move::normal(sq("a1"), sq("a3"))), "R1a3");
  EXPECT_EQ(move_to_san(rooks, Move::normal(sq("a5"), sq("a3"))), "R5a3");
  EXPECT_EQ(resolve(rooks, "R1a3"), "a1a3");

  // All three queens reach c3. The one on a1 shares its file with a3 and its rank with c1, so it
  // needs both file and rank; "Qac3" still fits two.
  const Chess queens = from_fen("4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1");
  EXPECT_EQ(move_to_san(queens, Move::normal(sq("a1"), sq("c3"))), "Qa1c3");
  EXPECT_EQ(resolve(queens, "Qa1c3"), "a1c3");
  EXPECT_EQ(resolve(queens, "Qac3"), "error: ambiguous SAN: Qac3");
}

TEST(San, Castling) {
  const Chess pos = from_fen("4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1");
  // A king move to its castling square also resolves to the castle, given here as king from, king
  // to.
  for (const char* text : {"O-O", "0-0", "O-O+", "Kg1"}) EXPECT_EQ(resolve(pos, text), "e1g1") << text;
  for (const char* text : {"O-O-O", "0-0-0", "Kc1"}) EXPECT_EQ(resolve(pos, text), "e1c1") << text;
  EXPECT_EQ(resolve(pos, "o-o"), "error: o-o");
  EXPECT_EQ(move_to_san(pos, Move::castle(sq("e1"), sq("g1"), sq("h1"), sq("f1"))), "O-O");
  EXPECT_EQ(move_to_san(pos, Move::castle(sq("e1"), sq("c1"), sq("a1"), sq("d1"))), "O-O-O");
  // Parsing needs no position: the '#' is dropped and zeros count as the letter O before the
  // castling forms are compared.
  const auto pattern = SanPattern::parse("0-0-0#");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->kind, SanPattern::Kind::Castle);
  EXPECT_FALSE(pattern->kingside);
}

TEST(San, WritingCapturesChecksAndMate) {
  const Chess ep = from_fen("rnbqkb1r/ppp1pppp/5n2/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3");
  EXPECT_EQ(move_to_san(ep, Move::en_passant(sq("e5"), sq("d6"))), "exd6");
  EXPECT_EQ(resolve(ep, "exd6"), "e5d6");
  // The capture mark must agree with the move, also for en passant where the target square is
  // empty.
  EXPECT_EQ(resolve(ep, "ed6"), "error: ed6");
  EXPECT_EQ(move_to_san(ep, Move::normal(sq("e5"), sq("f6"))), "exf6");
  const Chess mate = from_fen("7k/8/5K2/8/8/8/8/6Q1 w - - 0 1");
  EXPECT_EQ(move_to_san(mate, Move::normal(sq("g1"), sq("g7"))), "Qg7#");
  // From h2 the queen checks along the h-file but leaves g8 free, so this is no mate, unlike g7,
  // where the king on f6 guards her.
  EXPECT_EQ(move_to_san(mate, Move::normal(sq("g1"), sq("h2"))), "Qh2+");
  EXPECT_EQ(San::from_move(mate, Move::normal(sq("g1"), sq("g2"))).text(), "Qg2");
}

TEST(San, TextValue) {
  EXPECT_EQ(San::from_str("  Nf3 ")->text(), "Nf3");
  // The error keeps the white space as given, though a good text is stored trimmed.
  EXPECT_EQ(San::from_str(" \t ").error(), " \t ");
  EXPECT_EQ(uci(*San::from_str("Nf3")->to_move(Chess())), "g1f3");
}

TEST(Uci, ReadingAndWriting) {
  struct Case {
    const char* text;
    const char* result;  // text form, or "error: <error text>"
  };
  // Only the fifth character counts as promotion and later ones are ignored, so "e2e4qzz" passes
  // while "e2e4xyz" fails on the x. Unlike San::from_str, the error here is the trimmed text.
  const Case cases[] = {
      {"e2e4", "e2e4"},        {" e7e8Q ", "e7e8q"},     {"e7e8n", "e7e8n"},     {"e2e4qzz", "e2e4q"},
      {"e7e8k", "error: e7e8k"}, {"e2e", "error: e2e"},  {"e2e4xyz", "error: e2e4xyz"}, {"  e2e9 ", "error: e2e9"},
      {"", "error: "},         {"é2e4", "error: é2e4"},  {"E2e4", "error: E2e4"},
  };
  for (const Case& c : cases) {
    const auto u = UciMove::from_str(c.text);
    EXPECT_EQ(u ? u->to_string() : "error: " + u.error(), c.result) << c.text;
  }
}

TEST(Uci, ResolvingAgainstAPosition) {
  const Chess promo = from_fen("4k3/P7/8/8/8/8/8/4K2R w K - 0 1");
  EXPECT_EQ(UciMove::from_str("a7a8")->to_move(promo).error(), "a7a8");
  EXPECT_EQ(uci(*UciMove::from_str("a7a8r")->to_move(promo)), "a7a8r");
  EXPECT_EQ(UciMove::from_str("e1g1")->to_move(promo), Move::castle(sq("e1"), sq("g1"), sq("h1"), sq("f1")));
  // Castling is read only as the king's own two-square step, not as the king moving onto its rook.
  EXPECT_EQ(UciMove::from_str("e1h1")->to_move(promo).error(), "e1h1");
  EXPECT_EQ(UciMove::from_move(Move::castle(sq("e8"), sq("c8"), sq("a8"), sq("d8"))).to_string(), "e8c8");
  const Chess ep = from_fen("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1");
  EXPECT_EQ(UciMove::from_str("e5d6")->to_move(ep), Move::en_passant(sq("e5"), sq("d6")));
}

}  // namespace
}  // namespace rules
