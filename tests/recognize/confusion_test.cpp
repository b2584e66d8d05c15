// Cleaning a handwritten reading into SAN and listing what one typical
// confusion would make of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recognize/confusion.h"

namespace recognize::core::confusion {
namespace {

constexpr Notation NL = Notation::Dutch;
constexpr Notation EN = Notation::English;

TEST(Normalize, CleansReadings) {
  struct Case {
    const char* reading;
    Notation notation;
    const char* want;
  };
  const Case cases[] = {
      {"", NL, ""},
      {"   ", NL, ""},
      {"\u3000\u00a0\t", EN, ""},                 // Unicode white space, not only ASCII
      {"\u2003Nf3\u2028", EN, "Nf3"},
      {"Nf3 !?", EN, "Nf3"},
      {"Nf3?? ", EN, "Nf3"},
      {"e4!", EN, "e4"},
      {"0-0", EN, "O-O"},
      {"o-o", EN, "O-O"},
      {"0-0-0", NL, "O-O-O"},
      {"O-o-0", EN, "O-O-O"},
      {"0-0+", EN, "0-0+"},                       // a check mark keeps castling as written
      {"00", EN, "00"},                           // no dash, no castling
      {"+", EN, "+"},
      {"#", NL, "#"},
      {"Nf3x+", EN, "Nxf3+"},
      {"Nf3x", EN, "Nxf3"},
      {"Kx", EN, "K"},
      {"x", EN, ""},
      {"Qh5++", EN, "Qh5++"},
      {"e4:d5", EN, "e4xd5"},
      {"e4\u00d7d5", EN, "e4xd5"},                // the multiplication sign, one character
      {"Pf3", NL, "Nf3"},
      {"pf3", NL, "Nf3"},
      {"Dxd5", NL, "Qxd5"},
      {"e8=D", NL, "e8=Q"},
      {"Tad1", NL, "Rad1"},
      {"lb5", NL, "Bb5"},
      {"kd2", NL, "Kd2"},
      {"Bb5", NL, "Bb5"},                         // the English capitals pass in Dutch
      {"nf3", EN, "Nf3"},
      {"bxc4", EN, "bxc4"},                       // a small b is a file
      {"qd1", EN, "Qd1"},
      {"Dd1", EN, "Dd1"},                         // Dutch capitals are not English pieces
      {"Pf3", EN, "Pf3"},
      {"\u00e9\u00d7", EN, "\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(normalize(c.reading, c.notation), c.want);
  }
}

TEST(InsertCaptureMark, PutsTheMarkBeforeTheLastSquare) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Nf3", "Nxf3"},   {"e4", "xe4"},     {"exd5", "exxd5"}, {"Nbd2", "Nbxd2"}, {"e2e4", "e2xe4"},
      {"a1=Q", "xa1=Q"}, {"h9", "xh9"},     {"e", std::nullopt}, {"", std::nullopt}, {"O-O", std::nullopt},
      {"i4", std::nullopt}, {"4e", std::nullopt}, {"\u00e9e4", "\u00e9xe4"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(insert_capture_mark(text), want);
  }
}

std::vector<std::string> texts(const std::vector<Variant>& vs) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    EXPECT_EQ(vs[i].edits, i == 0 ? 0u : 1u) << vs[i].text;
    out.push_back(vs[i].text);
  }
  return out;
}

TEST(Expansions, ListsOneConfusionVariantsInOrder) {
  struct Case {
    const char* reading;
    Notation notation;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Nd2", EN, {"Nd2", "Nxd2", "Rd2", "Kd2", "Nc2", "Ne2"}},
      {"O-O", EN, {"O-O", "O-O-O"}},
      {"0-0-0", NL, {"O-O-O", "O-O"}},
      {"", NL, {""}},
      {"  ", EN, {""}},
      // Pawn moves keep to pawn moves: files and digits change, no piece.
      {"e4", EN, {"e4", "xe4", "d4", "f4"}},
      {"e3", EN, {"e3", "xe3", "d3", "f3", "e5", "e8"}},
      {"b4", EN, {"b4", "xb4", "a4", "c4"}},
      {"exd5", EN, {"exd5", "ed5", "dxd5", "fxd5", "exc5", "exe5", "exd3", "exd6", "exd8"}},
      // Piece letters only at the start; the promotion piece never changes.
      {"Rb1", EN, {"Rb1", "Rxb1", "Nb1", "Kb1", "Bb1", "Ra1", "Rc1", "Rb7"}},
      {"Bh8", EN, {"Bh8", "Bxh8", "Rh8", "Bg8", "Bh3", "Bh5", "Bh6"}},
      {"Qa6", EN, {"Qa6", "Qxa6", "Qb6", "Qa5", "Qa8"}},
      {"a8=Q", EN, {"a8=Q", "xa8=Q", "b8=Q", "a3=Q", "a5=Q", "a6=Q"}},
      {"Pd2", NL, {"Nd2", "Nxd2", "Rd2", "Kd2", "Nc2", "Ne2"}},
      // A disambiguating file is confused like any other file.
      {"Ngf3", EN, {"Ngf3", "Ngxf3", "Rgf3", "Kgf3", "Nff3", "Nhf3", "Nge3", "Ngg3", "Ngf5", "Ngf8"}},
      // Check marks stay on the variants.
      {"Bb5+", EN, {"Bb5+", "Bxb5+", "Rb5+", "Ba5+", "Bc5+", "Bb3+", "Bb6+", "Bb8+"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(texts(expansions(c.reading, c.notation)), c.want);
  }
}

TEST(Expansions, NeverCrossesBetweenPieceAndPawnMoves) {
  const char* readings[] = {"Nf3", "Bb4", "b4", "e4", "Kxe2", "Rxa1", "exd5", "O-O", "O-O-O", "a1=Q", "Qh5+"};
  for (const char* r : readings) {
    for (Notation n : {NL, EN}) {
      const auto vs = expansions(r, n);
      const auto piece = [](const std::string& t) { return !t.empty() && std::string("BKNQR").find(t[0]) != std::string::npos; };
      for (const Variant& v : vs) EXPECT_EQ(piece(v.text), piece(vs[0].text)) << r << " -> " << v.text;
    }
  }
}

}  // namespace
}  // namespace recognize::core::confusion
