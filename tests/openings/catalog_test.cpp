#include "openings/catalog.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "openings/eco_data.h"
#include "rules/fen.h"

namespace openings {
namespace {

// Move-index bytes of a SAN line, played from the start position.
std::vector<uint8_t> bytes_of(std::string_view movetext) {
  std::vector<uint8_t> out;
  rules::Chess pos;
  for (const rules::San& san : parse_sans(movetext)) {
    auto move = san.to_move(pos);
    EXPECT_TRUE(move.has_value()) << san.text();
    if (!move) break;
    out.push_back(static_cast<uint8_t>(*pos.legal_moves().index_of(*move)));
    pos = *pos.play(*move);
  }
  return out;
}

std::vector<std::string> fens_of(std::string_view movetext) {
  std::vector<std::string> out;
  rules::Chess pos;
  for (const rules::San& san : parse_sans(movetext)) {
    pos = *pos.play(*san.to_move(pos));
    out.push_back(rules::write_fen(pos));
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

TEST(EcoData, EmbeddedTextsAreThePublishedRows) {
  const std::array<const char*, 5> sums = {
      "df06e12a1d8107f08e80c652dd7d73ff8ca48332398f28e764bdd7abafde455b",
      "4638f4fbf28b24aad631f475693d2998adcd5ed514cdc279d8ce9fa61536daa3",
      "46a1b6f11cd371f8b99aa591ad1fb53f6639fbd1bf065d891f82df79d909f2c3",
      "f24236473620d980af57a2b7f4f8b2ccfd976b8927e3c38ca84bbe57340cf740",
      "dbed46bfce240d0aae466e51a08062f8ca0b35751af8ee5033c28dfc5b3cac99",
  };
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sha256_hex(kEcoTexts[i]), sums[i]) << "text " << i;
}

TEST(EcoData, EveryRowReplaysCompletely) {
  const std::array<std::size_t, 5> expected_rows = {805, 764, 1244, 566, 354};
  for (std::size_t i = 0; i < 5; ++i) {
    std::size_t rows = 0;
    std::string_view text = kEcoTexts[i];
    std::size_t start = text.find('\n') + 1;  // past the header line
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end - start);
      start = end == std::string_view::npos ? text.size() : end + 1;
      std::string_view moves = line.substr(line.rfind('\t') + 1);
      rules::Chess pos;
      for (const rules::San& san : parse_sans(moves)) {
        auto move = san.to_move(pos);
        ASSERT_TRUE(move.has_value()) << line;
        pos = *pos.play(*move);
      }
      ++rows;
    }
    EXPECT_EQ(rows, expected_rows[i]) << "text " << i;
  }
}

TEST(Catalog, ListIsSortedAndDistinct) {
  const std::vector<Opening>& all = list();
  ASSERT_EQ(all.size(), 3321u);
  EXPECT_EQ(all.front(), (Opening{"A00", "Amar Opening"}));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Opening& a, const Opening& b) {
    return std::tie(a.eco, a.name) < std::tie(b.eco, b.name);
  }));
  nlohmann::json j = to_json(all);
  EXPECT_EQ(j[0].dump(), R"({"eco":"A00","name":"Amar Opening"})");
}

TEST(Catalog, BuiltOnceFromManyThreads) {
  std::vector<const std::vector<Opening>*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &list(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Classify, KnownLinesAndTranspositions) {
  EXPECT_EQ(classify(bytes_of("e4 e5 Nf3 Nc6 Bb5 a6 Ba4 Nf6 O-O Be7 Re1 b5 Bb3 d6 c3 O-O h3")),
            (Opening{"C92", "Ruy Lopez: Closed"}));
  Opening nimzo{"E20", "Nimzo-Indian Defense"};
  EXPECT_EQ(classify(bytes_of("d4 Nf6 c4 e6 Nc3 Bb4")), nimzo);
  EXPECT_EQ(classify(bytes_of("c4 e6 Nc3 Nf6 d4 Bb4")), nimzo);
  EXPECT_EQ(classify_fens(fens_of("c4 e6 Nc3 Nf6 d4 Bb4")), nimzo);
  EXPECT_EQ(classify(std::vector<uint8_t>{}), std::nullopt);
  // A byte that is no legal index ends classification with what was found.
  std::vector<uint8_t> cut = bytes_of("d4 Nf6 c4 e6 Nc3 Bb4");
  cut.push_back(250);
  cut.push_back(0);
  EXPECT_EQ(classify(cut), nimzo);
}

// A small catalogue to pin the rules of ties, order and the 40-ply window.
TEST(Classify, RulesOnASmallCatalog) {
  const std::string_view text =
      "eco\tname\tpgn\n"
      "X01\tLate\t1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3 Nf6 4. Ng1 Ng8 5. Nf3 Nf6 6. Ng1 Ng8 7. Nf3 Nf6 8. Ng1 Ng8 "
      "9. Nf3 Nf6 10. Ng1 Ng8 11. Nf3 Nf6 12. Ng1 Ng8 13. Nf3 Nf6 14. Ng1 Ng8 15. Nf3 Nf6 16. Ng1 Ng8 "
      "17. Nf3 Nf6 18. Ng1 Ng8 19. Nf3 Nf6 20. Ng1 Ng8 21. e4\r\n"
      "B01\tFirst\t1. e4 d5\n"
      "B01\tSecond\t1. e4 d5\n"
      "C00\tFrench\t1. e4 e6\n"
      "C00\tFrench\t1. e4 e6 2. Qh5 Ke7 3. Qxh8\n"  // breaks off at ply 4
      "only two\tfields\n";
  const std::string_view texts[] = {text};
  Catalog c = build(texts);
  EXPECT_EQ(c.openings.size(), 4u);
  EXPECT_EQ(c.openings[0], (Opening{"B01", "First"}));
  // The later of two equal rows names the position.
  EXPECT_EQ(classify(c, bytes_of("e4 d5")), (Opening{"B01", "Second"}));
  // The row that broke off is entered where it stopped.
  EXPECT_EQ(classify(c, bytes_of("e4 e6 Qh5 Ke7")), (Opening{"C00", "French"}));
  // Passing through a catalogued position and leaving keeps it; reaching
  // another one later gets the later one.
  EXPECT_EQ(classify(c, bytes_of("e4 d5 exd5 Qxd5")), (Opening{"B01", "Second"}));
  EXPECT_EQ(classify(c, bytes_of("e4 e6 Qh5 Ke7 Nc3")), (Opening{"C00", "French"}));
  EXPECT_EQ(classify(c, bytes_of("Nf3")), std::nullopt);
  // Ply 41 is played but not looked up.
  std::string forty;
  for (int i = 0; i < 10; ++i) forty += "Nf3 Nf6 Ng1 Ng8 ";
  EXPECT_EQ(classify(c, bytes_of(forty + "e4")), std::nullopt);
  EXPECT_EQ(classify(c, bytes_of("e4 d5 " + forty)), (Opening{"B01", "Second"}));
  // A catalogue filled by hand, without build()'s lookup aids, answers alike.
  Catalog by_hand;
  by_hand.by_key = c.by_key;
  EXPECT_EQ(classify(by_hand, bytes_of("e4 d5 exd5 Qxd5")), (Opening{"B01", "Second"}));
  EXPECT_EQ(classify(by_hand, bytes_of("e4 d5 " + forty)), (Opening{"B01", "Second"}));
  // FEN lists: the entry with the most plies wins, bad FENs are skipped.
  std::vector<std::string> fens = {"garbage", rules::write_fen(rules::Chess())};
  EXPECT_EQ(classify_fens(c, fens), std::nullopt);
  std::vector<std::string> line = fens_of("e4 e6 Qh5 Ke7");
  std::vector<std::string> reversed(line.rbegin(), line.rend() - 1);  // without the FEN after 1. e4
  EXPECT_EQ(classify_fens(c, reversed), (Opening{"C00", "French"}));
  // After 1. e4 stands the 41-ply row's position, which outranks the rest.
  EXPECT_EQ(classify_fens(c, line), (Opening{"X01", "Late"}));
  EXPECT_EQ(classify_fens(c, std::vector<std::string>{}), std::nullopt);
}

// classify skips lookups and stops replaying once no catalogued position is
// reachable; its answers must be those of the plain rule: replay up to 40
// plies, look every position up, keep the last hit. Games follow catalogue
// rows (so that they pass through catalogued positions, transpose and
// leave them) and go on with random moves, captures, castling and all.
TEST(Classify, EqualsThePlainRuleOnRandomContinuations) {
  static const Catalog catalog = build(kEcoTexts);
  auto plain = [&](std::span<const uint8_t> bytes) -> std::optional<Opening> {
    rules::Chess pos;
    const Entry* hit = nullptr;
    for (size_t i = 0; i < bytes.size() && i < 40; ++i) {
      const rules::MoveList legal = pos.legal_moves();
      if (bytes[i] >= legal.size()) break;
      pos = pos.apply_raw(legal[bytes[i]]);
      if (auto it = catalog.by_key.find(pos.zobrist_hash()); it != catalog.by_key.end()) hit = &it->second;
    }
    if (!hit) return std::nullopt;
    return Opening{hit->eco, hit->name};
  };
  std::mt19937_64 rng(33);
  int rows = 0, named = 0;
  for (std::string_view text : kEcoTexts) {
    std::size_t start = text.find('\n') + 1;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end - start);
      start = end == std::string_view::npos ? text.size() : end + 1;
      if (rows++ % 3 != 0) continue;
      std::vector<uint8_t> bytes = bytes_of(line.substr(line.rfind('\t') + 1));
      // Keep a random part of the row, then play on at random.
      bytes.resize(rng() % (bytes.size() + 1));
      rules::Chess pos;
      for (uint8_t b : bytes) pos = pos.apply_raw(pos.legal_moves()[b]);
      while (bytes.size() < 60) {
        const rules::MoveList legal = pos.legal_moves();
        if (legal.empty()) break;
        const auto b = static_cast<uint8_t>(rng() % legal.size());
        bytes.push_back(b);
        pos = pos.apply_raw(legal[b]);
      }
      const auto expected = plain(bytes);
      ASSERT_EQ(classify(catalog, bytes), expected) << line;
      named += expected.has_value();
    }
  }
  // Most games were named: the comparison covered hits, not only misses.
  EXPECT_GT(named, rows / 6);
}

TEST(ParseSans, DropsMoveNumbersAndDigitTokens) {
  std::vector<std::string> texts;
  for (const auto& s : parse_sans("1. e4 1... e5 2.\u3000Nf3 12 0-0 Nc6\t\n"))
    texts.push_back(s.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"e4", "e5", "Nf3", "Nc6"}));
}

}  // namespace
}  // namespace openings
