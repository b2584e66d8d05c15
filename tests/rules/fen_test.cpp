#include <gtest/gtest.h>

#include "rules_test_util.h"

namespace rules {
namespace {

using testing::from_fen;
using testing::sq;

TEST(Fen, StartPositionRoundTrip) {
  EXPECT_EQ(write_fen(Chess()), kStartFen);
  EXPECT_EQ(parse_fen(kStartFen), Chess());
  EXPECT_EQ(parse_fen("  rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR \t w  KQkq - 0   1 extra\n"), Chess());
}

TEST(Fen, MissingFieldsTakeDefaults) {
  const Chess p = from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR");
  EXPECT_EQ(p.turn(), Color::White);
  EXPECT_TRUE(p.castling_rights().empty());
  EXPECT_EQ(p.ep_square(), std::nullopt);
  EXPECT_EQ(p.halfmove(), 0u);
  EXPECT_EQ(p.fullmoves(), 1u);
  EXPECT_EQ(write_fen(p), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1");
}

TEST(Fen, ErrorsInStepOrder) {
  struct Case {
    const char* fen;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty"},
      {"   \t\n", "empty"},
      {"8/8/8/8/8/8/8", "expected 8 ranks, got 7"},
      {"4k3/8/8/8/8/8/8/4K3/", "expected 8 ranks, got 9"},
      {"4k3/8/8/8/8/8/8/PPPPPPPPP", "rank overflow"},
      {"4k3/8/8/8/8/8/8/8P", "rank overflow"},
      {"4k3/8/8/8/8/8/8/PPPPPPPPx", "bad piece char x"},
      {"4k3/8/8/8/8/8/8/4K2é", "bad piece char é"},
      {"4k3/8/8/8/8/8/8/4K3 W", "bad turn W"},
      {"4k3/8/8/8/8/8/8/4K3 w KQkq-", "bad castling char -"},
      {"4k3/8/8/8/8/8/8/4K3 w KX", "bad castling char X"},
      {"4k3/8/8/8/8/8/8/4K3 w - e9", "bad ep square e9"},
      {"4k3/8/8/8/8/8/8/4K3 w - E3", "bad ep square E3"},
      {"8/8/8/8/8/8/8/8 W", "bad turn W"},  // the turn is read before the kings are counted
  };
  for (const Case& c : cases) {
    const auto r = parse_fen(c.fen);
    ASSERT_FALSE(r.has_value()) << c.fen;
    EXPECT_EQ(r.error(), FenError::invalid(c.message)) << c.fen;
    EXPECT_EQ(r.error().text(), std::string("invalid FEN: ") + c.message);
  }
  EXPECT_EQ(parse_fen("").error().debug(), "Invalid(\"empty\")");
  EXPECT_EQ(FenError::invalid("a\"b\\c").debug(), "Invalid(\"a\\\"b\\\\c\")");
}

TEST(Fen, KingsAreTheOnlyLegalityCheck) {
  const auto no_white_king = parse_fen("4k3/8/8/8/8/8/8/8 w - - 0 1");
  ASSERT_FALSE(no_white_king.has_value());
  EXPECT_EQ(no_white_king.error(), FenError::position());
  EXPECT_EQ(no_white_king.error().text(), "illegal position");
  EXPECT_EQ(no_white_king.error().debug(), "Position(PositionError)");
  EXPECT_TRUE(parse_fen("4k3/8/8/8/8/8/8/K3K3 w - - 0 1").has_value());
  EXPECT_TRUE(parse_fen("P3k3/8/8/8/8/8/8/p3K3 b KQkq - 0 1").has_value());
}

TEST(Fen, LenientPlacement) {
  EXPECT_EQ(write_fen(from_fen("4k3/8/8/8/8/8/8/K3P w")), "4k3/8/8/8/8/8/8/K3P3 w - - 0 1");
  EXPECT_EQ(write_fen(from_fen("4k3/9/44/8/8/8/8/K")), "4k3/8/8/8/8/8/8/K7 w - - 0 1");
  EXPECT_EQ(write_fen(from_fen("4k3//8/8/8/8/8/K7")), "4k3/8/8/8/8/8/8/K7 w - - 0 1");
  EXPECT_EQ(write_fen(from_fen("4k3/8/8/8/8/8/8/K7 b qkQKk")), "4k3/8/8/8/8/8/8/K7 b KQkq - 0 1");
}

TEST(Fen, Clocks) {
  struct Case {
    const char* half;
    const char* full;
    uint32_t halfmove;
    uint32_t fullmoves;
  };
  const Case cases[] = {{"abc", "x", 0, 1},       {"+7", "0", 7, 1},          {"4294967295", "12", 4294967295u, 12},
                        {"4294967296", "+3", 0, 3}, {"-1", "-1", 0, 1},        {"++1", "1.5", 0, 1}};
  for (const Case& c : cases) {
    const Chess p = from_fen(std::string("4k3/8/8/8/8/8/8/4K3 w - - ") + c.half + " " + c.full);
    EXPECT_EQ(p.halfmove(), c.halfmove) << c.half;
    EXPECT_EQ(p.fullmoves(), c.fullmoves) << c.full;
  }
}

TEST(Fen, EnPassantSquareKeptOnlyWhenCapturable) {
  // After 1. e4 no Black pawn can take on e3.
  EXPECT_EQ(write_fen(from_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1")),
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  // With a Black pawn on d4 it can.
  EXPECT_EQ(write_fen(from_fen("rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1")),
            "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  EXPECT_EQ(from_fen("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1").ep_square(), sq("d6"));
}

// A square on the wrong rank, or without the enemy pawn that would have
// passed it, must not turn into a capture that removes another piece.
TEST(Fen, EnPassantSquareFromNowhereIsDropped) {
  const Chess own_pawns = from_fen("4k3/8/8/8/8/8/3PP3/4K3 w - e3 0 1");
  EXPECT_EQ(own_pawns.ep_square(), std::nullopt);
  for (const Move& m : own_pawns.legal_moves()) EXPECT_FALSE(m.is_en_passant());
  // Right rank, but a knight, not a pawn, stands where the pawn would be.
  EXPECT_EQ(from_fen("4k3/8/8/3nP3/8/8/8/4K3 w - d6 0 1").ep_square(), std::nullopt);
  EXPECT_EQ(from_fen("4k3/8/8/8/3pP3/8/8/4K3 b - e6 0 1").ep_square(), std::nullopt);
  EXPECT_EQ(from_fen("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1").ep_square(), sq("e3"));
}

// Plain ASCII text is read without decoding code points; the same FEN with
// a non-ASCII blank (U+00A0) between its fields takes the full reading, so
// both must give the same position, or the same error, for every form.
TEST(Fen, AsciiTextReadsAsTheFullReaderReadsIt) {
  const char* const fens[] = {
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "r1bqk2r/pppp1Bpp/2n2n2/2b1p3/4P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 0 4",
      "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
      "4k3/8/8/3pP3/8/8/8/4K3 w - d6 12 40",
      "4k3/8/8/8/8/8/8/4K3 w - e3 0 1",
      "4k3/8/8/8/8/8/8/K7 b qkQKk",
      "4k3/9/44/8/8/8/8/K",
      "4k3//8/8/8/8/8/K7",
      "4k3/8/8/8/8/8/8/K3P",
      "4k3/8/8/8/8/8/8/4K3 w - - +7 0",
      "4k3/8/8/8/8/8/8/4K3 w - - 4294967296 abc",
      "4k3/8/8/8/8/8/8/4K3 w - - 1 2 extra fields",
      "4k3/8/8/8/8/8/8/K3K3 w - - 0 1",
      "P3k3/8/8/8/8/8/8/p3K3 b KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR",
      // Each of these fails, at a different step.
      "8/8/8/8/8/8/8",
      "4k3/8/8/8/8/8/8/4K3/",
      "4k3/8/8/8/8/8/8/PPPPPPPPP",
      "4k3/8/8/8/8/8/8/8P",
      "4k3/8/8/8/8/8/8/PPPPPPPPx",
      "4k3/8/8/8/8/8/8/4K3 W",
      "4k3/8/8/8/8/8/8/4K3 w KQkq-",
      "4k3/8/8/8/8/8/8/4K3 w - e9",
      "4k3/8/8/8/8/8/8/4K3 w - E3",
      "4k3/8/8/8/8/8/8/8 w - - 0 1",
  };
  for (const char* fen : fens) {
    std::string wide;
    for (const char c : std::string_view(fen)) {
      if (c == ' ') wide += "\u00a0";
      else wide += c;
    }
    wide += "\u00a0";  // a non-ASCII blank even where the FEN has a single field
    const auto ascii = parse_fen(fen);
    const auto full = parse_fen(wide);
    EXPECT_EQ(ascii.has_value(), full.has_value()) << fen;
    if (ascii && full) {
      EXPECT_EQ(*ascii, *full) << fen;
    } else if (!ascii && !full) {
      EXPECT_EQ(ascii.error(), full.error()) << fen;
    }
  }
  // Tabs and line ends are white space in both readings.
  EXPECT_EQ(parse_fen("4k3/8/8/8/8/8/8/4K3\tb\n-\r-\v3\f9"), parse_fen("4k3/8/8/8/8/8/8/4K3 b - - 3 9"));
  EXPECT_EQ(parse_fen("4k3/8/8/8/8/8/8/4K3 b - - 3 9")->halfmove(), 3u);
}

}  // namespace
}  // namespace rules

namespace rules {
namespace {

// The board field written square by square, the plainest way.
std::string board_field_by_squares(const Chess& pos) {
  static constexpr char kLetters[] = " PNBRQKpnbrqk";
  std::string out;
  for (int rank = 7; rank >= 0; --rank) {
    int run = 0;
    for (int file = 0; file < 8; ++file) {
      const uint8_t code = pos.board().code_at(Square(rank * 8 + file));
      if (code == 0) {
        ++run;
        continue;
      }
      if (run) out += static_cast<char>('0' + run);
      run = 0;
      out += kLetters[code];
    }
    if (run) out += static_cast<char>('0' + run);
    if (rank) out += '/';
  }
  return out;
}

// The board field as the square-by-square writer gives it, over positions
// of seeded random games (full, empty and thinning ranks, pieces on both
// edge files) and a few hand-picked placements.
TEST(Fen, BoardFieldMatchesASquareBySquareWriter) {
  std::vector<Chess> positions;
  for (const char* fen : {"4k3/8/8/8/8/8/8/K7 w - - 0 1", "k6K/8/8/8/8/8/8/8 b - - 0 1",
                          "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                          "7k/P6P/8/8/8/8/p6p/K7 w - - 0 1"}) {
    positions.push_back(from_fen(fen));
  }
  uint64_t seed = 12345;
  for (int game = 0; game < 40; ++game) {
    Chess pos;
    for (int ply = 0; ply < 200; ++ply) {
      const MoveList legal = pos.legal_moves();
      if (legal.empty()) break;
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      pos.play_unchecked(legal[(seed >> 33) % legal.size()]);
      positions.push_back(pos);
    }
  }
  ASSERT_GT(positions.size(), 2000u);
  for (const Chess& pos : positions) {
    const std::string fen = write_fen(pos);
    ASSERT_EQ(fen.substr(0, fen.find(' ')), board_field_by_squares(pos)) << fen;
    char room[kFenTextRoom];
    ASSERT_EQ(std::string_view(room, write_fen_to(pos, room)), fen);
  }
}

}  // namespace
}  // namespace rules
