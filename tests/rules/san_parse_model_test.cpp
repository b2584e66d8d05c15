// SAN pattern parsing against a plain model of its rules (trim, drop check
// and annotation marks, castling with O or 0, piece letter, promotion after
// '=', 'x' anywhere marking a capture, the last two other characters the
// target, the first file and digit before them the origin) over random
// texts from the characters that matter.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/unicode.h"
#include "rules/san.h"

namespace rules {
namespace {

std::optional<Role> letter(char c) {
  switch (c) {
    case 'B': return Role::Bishop;
    case 'K': return Role::King;
    case 'N': return Role::Knight;
    case 'Q': return Role::Queen;
    case 'R': return Role::Rook;
  }
  return std::nullopt;
}

std::optional<SanPattern> model(std::string_view text) {
  std::string_view core;
  if (base::is_valid_utf8(text)) {
    core = base::trim(text);
  } else {
    std::size_t a = 0, b = text.size();
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (a < b && ws(text[a])) ++a;
    while (b > a && ws(text[b - 1])) --b;
    core = text.substr(a, b - a);
  }
  while (!core.empty() && std::string_view("+#!?").find(core.back()) != std::string_view::npos) core.remove_suffix(1);
  std::string zeros(core);
  for (char& c : zeros)
    if (c == '0') c = 'O';
  SanPattern p;
  if (zeros == "O-O" || zeros == "O-O-O") {
    p.kind = SanPattern::Kind::Castle;
    p.kingside = zeros == "O-O";
    return p;
  }
  if (core.empty()) return std::nullopt;
  std::string_view rest = core;
  if (auto r = letter(core[0])) {
    p.role = *r;
    rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
  }
  if (const auto eq = rest.find('='); eq != std::string_view::npos) {
    if (eq + 1 < rest.size()) p.promotion = letter(rest[eq + 1]);
    rest = rest.substr(0, eq);
  }
  std::string cleaned;
  for (char c : rest) {
    if (c == 'x') p.capture = true;
    else cleaned += c;
  }
  if (cleaned.size() < 2) return std::nullopt;
  const auto to = Square::from_str(std::string_view(cleaned).substr(cleaned.size() - 2));
  if (!to) return std::nullopt;
  p.to = *to;
  for (std::size_t i = 0; i + 2 < cleaned.size(); ++i) {
    const char c = cleaned[i];
    if (!p.from_file && c >= 'a' && c <= 'h') p.from_file = c - 'a';
    if (!p.from_rank && c >= '0' && c <= '9') p.from_rank = c - '1';
  }
  return p;
}

bool same(const SanPattern& a, const SanPattern& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == SanPattern::Kind::Castle) return a.kingside == b.kingside;
  return a.role == b.role && a.from_file == b.from_file && a.from_rank == b.from_rank && a.capture == b.capture &&
         a.to == b.to && a.promotion == b.promotion;
}

TEST(SanParse, AgreesWithModelOverRandomTexts) {
  // Pieces of text: letters, squares, marks, and white space both ASCII and
  // not (a no-break space, an ideographic space, a lone continuation byte).
  const char* const parts[] = {"N", "B", "R", "Q", "K", "a", "e", "h", "1", "4", "8", "0", "9", "x", "=", "O",
                               "-", "+", "#", "!", "?", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\x80", "e4", "z"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += parts[rng() % std::size(parts)];
    const auto got = SanPattern::parse(text);
    const auto want = model(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << "\"" << text << "\"";
    if (got) {
      ASSERT_TRUE(same(*got, *want)) << "\"" << text << "\"";
    } else {
      ASSERT_EQ(got.error(), text);
    }
  }
}

}  // namespace
}  // namespace rules
