/*
 * Checks how material is valued, how pieces are listed from a FEN, which piece a move offers to
 * the reply, what is captured inside a window of plies, and how trade patterns written as text are
 * parsed and matched. Games are fed in as one byte per ply, each the index of the move in the
 * legal-move list of its position, so two helpers first turn SAN moves into such bytes. The offer
 * and window readings work from these bytes, and seeded random games compare them with readings
 * taken from FEN texts.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/fen_services.h"
#include "core/offer_patterns.h"
#include "rules/fen.h"
#include "rules/san.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;
using Ms = PieceMultiset;

// Move-index bytes that play `sans` from `fen`, placed so that the first of
// them is ply `ply` (earlier bytes are never read from `fen`).
Bytes bytes_from(const std::string& fen, const std::vector<std::string>& sans, uint16_t ply = 1) {
  // Plies count from 1, so ply - 1 filler bytes put the first SAN where a reader of that ply
  // looks: with ply 7 it lands at index 6. A ply of 0 is not allowed, as the size would wrap
  // round.
  Bytes out(ply - 1, 0);
  auto parsed = rules::parse_fen(fen);
  EXPECT_TRUE(parsed.has_value()) << fen;
  if (!parsed) return out;
  rules::Chess pos = *parsed;
  for (const auto& san : sans) {
    // The list must be taken before the move is played, because the byte is an index into the
    // legal moves of this position. No chess position has more than 218 legal moves, so the index
    // fits in one byte.
    const rules::MoveList legal = pos.legal_moves();
    const auto move = rules::san_to_move(pos, san);
    // A SAN that does not fit the position marks the test as failed, and the bytes built so far
    // are returned instead of dereferencing an empty result.
    EXPECT_TRUE(move.has_value()) << san << " in " << rules::write_fen(pos);
    if (!move) return out;
    size_t index = 0;
    while (index < legal.size() && !(legal[index] == *move)) ++index;
    out.push_back(static_cast<uint8_t>(index));
    pos.play_unchecked(*move);
  }
  return out;
}

// Move-index bytes of a SAN main line from the start position.
Bytes game_bytes(const std::vector<std::string>& sans) { return bytes_from(std::string(rules::kStartFen), sans); }

TEST(PieceValues, LettersAndBalance) {
  EXPECT_EQ(piece_value(U'P'), 100);
  EXPECT_EQ(piece_value(U'n'), 320);
  EXPECT_EQ(piece_value(U'b'), 330);
  EXPECT_EQ(piece_value(U'R'), 500);
  EXPECT_EQ(piece_value(U'q'), 900);
  EXPECT_EQ(piece_value(U'K'), 0);
  // Anything that is not a piece letter is worth 0, including a character outside ASCII. The king
  // is worth 0 too, so it never tips a balance.
  EXPECT_EQ(piece_value(U'x'), 0);
  EXPECT_EQ(piece_value(U'\u00e9'), 0);

  EXPECT_EQ(material_balance_cp(rules::kStartFen), 0);
  // The balance is White's material minus Black's: a lone white rook gives +500, and the lone
  // black queen below gives -900.
  EXPECT_EQ(material_balance_cp("4k3/8/8/8/8/8/8/4K2R w K - 0 1"), 500);
  // Only the board field counts: the "b" of the side to move is no bishop.
  EXPECT_EQ(material_balance_cp("4k3/3q4/8/8/8/8/8/4K3 b - - 0 1"), -900);
  // A white knight against two black pawns is 320 - 2 * 100 = 120. This text has no fields after
  // the board and is still read.
  EXPECT_EQ(material_balance_cp("4k3/pp6/8/8/8/8/8/1N2K3"), 120);
}

TEST(PieceValues, BalanceOfAPositionEqualsThatOfItsFen) {
  // The fixed seed lets a failing game be played again with the same standard library.
  std::mt19937_64 rng(7);
  for (int game = 0; game < 40; ++game) {
    rules::Chess pos;
    for (int ply = 0; ply < 120; ++ply) {
      const rules::MoveList legal = pos.legal_moves();
      // Mate and stalemate leave no moves. Without this stop, size() - 1 would wrap and the index
      // would run outside the list.
      if (legal.empty()) break;
      pos.play_unchecked(legal[std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng)]);
      ASSERT_EQ(material_balance_cp(pos), material_balance_cp(rules::write_fen(pos))) << rules::write_fen(pos);
    }
  }
}

TEST(FenPieces, ListsPiecesInFenOrder) {
  const auto start = fen_pieces(rules::kStartFen);
  ASSERT_EQ(start.size(), 32u);
  EXPECT_EQ(start.front(), (std::pair<std::string, char>{"a8", 'r'}));
  EXPECT_EQ(start.back(), (std::pair<std::string, char>{"h1", 'R'}));

  // A rank longer than eight files yields nothing past h; ranks below the
  // first stay on rank 1.
  const auto odd = fen_pieces("7kQ/8/8/8/8/8/8/K7/n7 w - - 0 1");
  // Seven empty squares put the king on h8, and the queen after it, ninth on its rank, is dropped.
  // The ninth rank's knight is reported on a1, although the white king is already listed there.
  EXPECT_EQ(odd, (std::vector<std::pair<std::string, char>>{{"h8", 'k'}, {"a1", 'K'}, {"a1", 'n'}}));

  // The flag picks the colour, true for White, and the counts use capital letters for both
  // colours.
  EXPECT_EQ(piece_counts(rules::kStartFen, true), (Ms{{'B', 2}, {'K', 1}, {'N', 2}, {'P', 8}, {'Q', 1}, {'R', 2}}));
  EXPECT_EQ(piece_counts("4k3/pp6/8/8/8/8/8/1N2K3 w - - 0 1", false), (Ms{{'K', 1}, {'P', 2}}));
  // The flag names the side whose loss is looked for. Black's b7 pawn is gone in the second text,
  // so false gives 'P', while true looks at White's pieces and finds nothing missing.
  EXPECT_EQ(captured_opponent_piece("4k3/pp6/8/8/8/8/8/1N2K3", "4k3/p7/8/8/8/8/8/1N2K3", false), 'P');
  EXPECT_EQ(captured_opponent_piece("4k3/pp6/8/8/8/8/8/1N2K3", "4k3/p7/8/8/8/8/8/1N2K3", true), std::nullopt);
}

TEST(OfferPieceSquare, NamesThePieceTheReplyTookAndWhere) {
  const std::string italian = "r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/8/PPPP1PPP/RNBQK1NR w KQkq - 2 3";
  struct Case {
    const char* name;
    std::string fen;
    std::vector<std::string> sans;
    bool mover_white;
    OfferedPiece expected;
  };
  // The piece named belongs to the side that made the first move, and its square is where the
  // reply took it. In the case with two rooks, one goes to a2 while the other falls on h1, so the
  // answer cannot simply be the piece that just moved.
  const std::vector<Case> cases = {
      {"bishop taken by the king", italian, {"Bxf7+", "Kxf7"}, true, {'B', "f7"}},
      {"reply takes nothing", italian, {"Bb5", "a6"}, true, {}},
      // The en-passant capture leaves the pawn's own square empty; pawns
      // that still stand earlier in FEN order are not the one taken.
      {"white pawn taken en passant", "4k3/8/8/P7/3p4/8/4P3/4K3 w - - 0 1", {"e4", "dxe3"}, true, {'P', "e4"}},
      {"black pawn taken en passant", "4k3/p2p4/8/4P3/8/8/8/4K3 b - - 0 1", {"d5", "exd6"}, false, {'P', "d5"}},
      {"one of two rooks", "4k2r/8/8/8/8/8/8/R3K2R w - - 0 1", {"Ra2", "Rxh1+"}, true, {'R', "h1"}},
      {"reply takes nothing of the mover", "4k3/8/8/8/8/8/1p6/R3K3 b - - 0 1", {"Ke7", "Ra8"}, false, {}},
      {"a capture that promotes", "4k3/8/8/8/8/8/1p6/R3K3 w - - 0 1", {"Kd2", "bxa1=Q"}, true, {'R', "a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offer_piece_square(c.fen, bytes_from(c.fen, c.sans), 1, c.mover_white), c.expected);
    // The ply indexes the whole game's bytes: the same moves as plies 7, 8.
    EXPECT_EQ(offer_piece_square(c.fen, bytes_from(c.fen, c.sans, 7), 7, c.mover_white), c.expected);
  }
}

TEST(OfferPieceSquare, MissingPliesAndBadInputGiveNothing) {
  const std::string italian = "r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/8/PPPP1PPP/RNBQK1NR w KQkq - 2 3";
  const Bytes two = bytes_from(italian, {"Bxf7+", "Kxf7"});
  // Plies start at 1, so 0 names no move.
  EXPECT_EQ(offer_piece_square(italian, two, 0, true), OfferedPiece{});
  EXPECT_EQ(offer_piece_square(italian, two, 2, true), OfferedPiece{});  // no reply byte
  // Both the offer and its reply are needed, so a single byte is too short even for ply 1.
  EXPECT_EQ(offer_piece_square(italian, Bytes{two[0]}, 1, true), OfferedPiece{});
  EXPECT_EQ(offer_piece_square("not a fen", two, 1, true), OfferedPiece{});
  // Index 200 is past the end of the legal-move list. It is tried first as the offer and then as
  // the reply, and either one alone must give an empty answer.
  EXPECT_EQ(offer_piece_square(italian, Bytes{200, 0}, 1, true), OfferedPiece{});
  EXPECT_EQ(offer_piece_square(italian, Bytes{two[0], 200}, 1, true), OfferedPiece{});
}

TEST(WindowCaptures, SplitsCapturesIntoGivenAndReceived) {
  // Black takes a knight on ply 22, White a pawn on ply 23; only the FENs
  // around the window are known, the rest of the line is left empty.
  std::vector<std::pair<std::string, std::string>> line(25);
  line[19].second = "4k3/p7/8/8/8/1p6/8/1N1K4 w - - 0 11";  // after ply 20
  line[20].second = "4k3/p7/8/8/8/1p6/2N5/3K4 b - - 1 11";
  line[21].second = "4k3/p7/8/8/8/8/2p5/3K4 w - - 0 12";
  line[22].second = "4k3/p7/8/8/8/8/2K5/8 b - - 0 12";
  line[23].second = "3k4/p7/8/8/8/8/2K5/8 w - - 1 13";
  line[24].second = "3k4/p7/8/8/8/3K4/8/8 b - - 2 13";
  // Parity 1 stands for the odd plies, which are White's. White gives the knight lost on ply 22
  // and receives the pawn taken on ply 23; parity 0 sees the same captures with the two sides
  // swapped.
  EXPECT_EQ(window_captures_line(line, 21, 25, 1), (WindowCaptures{{{'N', 1}}, {{'P', 1}}}));
  EXPECT_EQ(window_captures_line(line, 21, 25, 0), (WindowCaptures{{{'P', 1}}, {{'N', 1}}}));
  // Ply 20's FEN before it is missing: passed over.
  EXPECT_EQ(window_captures_line(line, 1, 20, 1), WindowCaptures{});

  // Fried liver: 5. exd5 Nxd5 6. Nxf7 Kxf7 are plies 9 to 12.
  const Bytes fried = game_bytes({"e4", "e5", "Nf3", "Nc6", "Bc4", "Nf6", "Ng5", "d5", "exd5", "Nxd5", "Nxf7",
                                  "Kxf7", "Qf3+", "Ke6"});
  struct Case {
    uint16_t first, last;
    uint8_t parity;
    WindowCaptures expected;
  };
  // White takes a pawn on ply 9 and another on ply 11, and loses a pawn on ply 10 and the knight
  // on ply 12. The window 9 to 12 thus gives a knight and a pawn for two pawns, while 11 to 12
  // leaves out the first exchange. A window whose first ply lies after its last is empty.
  const std::vector<Case> cases = {
      {11, 12, 1, {{{'N', 1}}, {{'P', 1}}}},
      {9, 12, 1, {{{'N', 1}, {'P', 1}}, {{'P', 2}}}},
      {9, 12, 0, {{{'P', 2}}, {{'N', 1}, {'P', 1}}}},
      {0, 500, 1, {{{'N', 1}, {'P', 1}}, {{'P', 2}}}},  // clipped to the game
      {13, 14, 1, {}},
      {12, 11, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last << " parity " << int(c.parity));
    EXPECT_EQ(window_captures(fried, c.first, c.last, c.parity), c.expected);
  }
}

// The offered piece read from the FEN texts of the two positions, square by
// square in FEN order, as a reference for the position-based reading.
OfferedPiece offer_from_fens(const std::string& fen_before, const Bytes& moves, uint16_t ply, bool white) {
  // The reply sits at moves[ply], so the last ply of a game has none and gives an empty answer.
  if (ply < 1 || ply >= moves.size()) return {};
  const auto fens = play_two_from_fen(fen_before, moves[ply - 1], moves[ply]);
  if (!fens) return {};
  const Ms a = piece_counts(fens->first, white), c = piece_counts(fens->second, white);
  auto count = [](const Ms& m, char l) { return m.contains(l) ? m.at(l) : 0u; };
  char offered = 0;
  // The counts compare the position after the offer with the one after the reply. One reply
  // removes at most one piece, so at most one kind can have dropped.
  for (char l : {'Q', 'R', 'B', 'N', 'P'}) {
    if (count(c, l) < count(a, l)) {
      offered = l;
      break;
    }
  }
  if (!offered) return {};
  // FEN writes Black's pieces in lower case, and in ASCII these lie 32 above the capitals.
  const char own = white ? offered : static_cast<char>(offered + 32);
  std::map<std::string, char> after;
  for (const auto& [sq, p] : fen_pieces(fens->second)) after[sq] = p;
  // An ordinary capture leaves an opposing piece on the square of the lost one. After an
  // en-passant capture that square is empty: with e4 dxe3 the pawn vanishes from e4 while the
  // capturer stands on e3. The first square of each sort is kept, and pieces still in place match
  // neither.
  std::optional<std::string> capture, vacated;
  for (const auto& [sq, p] : fen_pieces(fens->first)) {
    if (p != own) continue;
    const char there = after.contains(sq) ? after[sq] : 0;
    const bool opponent = there != 0 && (white ? !std::isupper(there) : std::isupper(there));
    if (opponent && !capture) capture = sq;
    if (!opponent && there != own && !vacated) vacated = sq;
  }
  return {offered, capture ? capture : vacated};
}

TEST(OfferPieceSquare, PositionsAgreeWithTheFenTexts) {
  std::mt19937_64 rng(11);
  size_t offers = 0, captures = 0;
  for (int game = 0; game < 60; ++game) {
    Bytes bytes;
    rules::Chess pos;
    for (int ply = 0; ply < 150; ++ply) {
      const rules::MoveList legal = pos.legal_moves();
      if (legal.empty()) break;
      // Captures favoured, so that pieces change hands often.
      size_t pick = std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng);
      // Each move to an occupied square has an even chance of replacing the pick, and a later one
      // overrides an earlier one.
      for (size_t i = 0; i < legal.size(); ++i) {
        if (pos.board().is_occupied(legal[i].to) && rng() % 2) pick = i;
      }
      bytes.push_back(static_cast<uint8_t>(pick));
      pos.play_unchecked(legal[pick]);
    }
    const auto line = game_line(bytes);
    for (uint16_t s = 1; s <= line.size(); ++s) {
      // The position before ply s is the one after ply s - 1, which is entry s - 2. Ply 1 has no
      // earlier entry and begins from the start position.
      const std::string before = s == 1 ? std::string(rules::kStartFen) : line[s - 2].second;
      // These games begin with White to move, so odd plies are White's. The loop also covers the
      // last ply, where both readings must find no reply.
      const OfferedPiece got = offer_piece_square(before, bytes, s, s % 2 == 1);
      ASSERT_EQ(got, offer_from_fens(before, bytes, s, s % 2 == 1)) << "game " << game << " ply " << s;
      offers += got.piece.has_value();
    }
    for (int w = 0; w < 20; ++w) {
      // The first ply runs from 0 to one past the end of the game, and the last is up to 11 plies
      // further, so clipping is tested at both ends.
      const auto first = static_cast<uint16_t>(rng() % (line.size() + 2));
      const auto last = static_cast<uint16_t>(first + rng() % 12);
      const auto parity = static_cast<uint8_t>(rng() % 2);
      const WindowCaptures got = window_captures(bytes, first, last, parity);
      ASSERT_EQ(got, window_captures_line(line, first, last, parity)) << first << ".." << last;
      captures += got.given.size() + got.received.size();
    }
  }
  // The random games must exercise both readings.
  EXPECT_GT(offers, 500u);
  EXPECT_GT(captures, 200u);
}

TEST(TradePatterns, ParseMatchAndFloor) {
  struct Case {
    std::string text;
    std::optional<TradePattern> pattern;
    int32_t floor;
  };
  const std::vector<Case> cases = {
      {"T x L|P", TradePattern{{{{'R', 1}}}, {{{'B', 1}}, {{'N', 1}}}}, 130},
      {"D \u00d7 T+T", TradePattern{{{{'Q', 1}}}, {{{'R', 2}}}}, 40},
      {"P x O", TradePattern{{{{'N', 1}}}, {{{'P', 1}}}}, 180},  // P is a knight, O a pawn
      {"rXb", TradePattern{{{{'R', 1}}}, {{{'B', 1}}}}, 130},
      {"q\u00d7r&k", TradePattern{{{{'Q', 1}}}, {{{'K', 1}, {'R', 1}}}}, 360},
      {"x", TradePattern{{Ms{}}, {Ms{}}}, 40},
      {"T x", TradePattern{{{{'R', 1}}}, {Ms{}}}, 460},
      {"N|B x", TradePattern{{{{'N', 1}}, {{'B', 1}}}, {Ms{}}}, 280},
      {"L x P x T", TradePattern{{{{'B', 1}}}, {{{'N', 1}, {'R', 1}}}}, 40},  // the first separator splits
      {"TL", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto pattern = parse_trade(c.text);
    EXPECT_EQ(pattern, c.pattern);
    if (pattern) {
      EXPECT_EQ(trade_auto_onset_floor(*pattern), c.floor);
    }
  }
  // With no alternative on the giving side there is no loss to take the smallest of, and the
  // lowest floor, 40, is used.
  EXPECT_EQ(trade_auto_onset_floor(TradePattern{{}, {{{'R', 1}}}}), 40);
  EXPECT_EQ(parse_ms_alt("T+L"), (Ms{{'B', 1}, {'R', 1}}));
  // The text is read letter by letter, not as words: d is a queen, t and r are a rook each, o is a
  // pawn and n a knight. The two rooks come from those two letters; the digit and the other
  // characters count for nothing.
  EXPECT_EQ(parse_ms_alt("dame, 2 torens?"), (Ms{{'N', 1}, {'P', 1}, {'Q', 1}, {'R', 2}}));

  const auto exchange = *parse_trade("T x L|P");
  EXPECT_TRUE(trade_matches(exchange, {{'R', 1}}, {{'N', 1}}));
  EXPECT_TRUE(trade_matches(exchange, {{'R', 1}}, {{'B', 1}}));
  // A side matches only when its whole set equals one of the alternatives, so a bishop with an
  // extra pawn is refused.
  EXPECT_FALSE(trade_matches(exchange, {{'R', 1}}, {{'B', 1}, {'P', 1}}));
  EXPECT_FALSE(trade_matches(exchange, {{'Q', 1}}, {{'B', 1}}));
  const auto lone = *parse_trade("x");
  EXPECT_TRUE(trade_matches(lone, {}, {}));
  EXPECT_FALSE(trade_matches(lone, {{'P', 1}}, {}));
  // An empty side is a demand too: the rook must be lost for nothing, and a pawn in return breaks
  // the match.
  const auto nothing_back = *parse_trade("T x");
  EXPECT_TRUE(trade_matches(nothing_back, {{'R', 1}}, {}));
  EXPECT_FALSE(trade_matches(nothing_back, {{'R', 1}}, {{'P', 1}}));
}

}  // namespace
}  // namespace core
