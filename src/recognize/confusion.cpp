#include "recognize/confusion.h"

#include <array>

#include "base/unicode.h"

namespace recognize::core::confusion {
namespace {

using Text = std::u32string;

Text decode(std::string_view utf8) {
  std::string repaired;
  if (!base::is_valid_utf8(utf8)) {
    repaired = base::utf8_lossy(utf8);
    utf8 = repaired;
  }
  Text out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(base::next_code_point(utf8, pos));
  return out;
}

std::string encode(const Text& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) base::append_utf8(out, c);
  return out;
}

bool is_piece_letter(char32_t c) { return c == U'B' || c == U'K' || c == U'N' || c == U'Q' || c == U'R'; }
bool is_file(char32_t c) { return c >= U'a' && c <= U'h'; }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool starts_with_piece(const Text& t) { return !t.empty() && is_piece_letter(t.front()); }

char32_t map_piece_letter(char32_t c, Notation notation) {
  if (notation == Notation::Dutch) {
    switch (c) {
      case U'D': return U'Q';
      case U'T': case U't': return U'R';
      case U'L': case U'l': return U'B';
      case U'P': case U'p': return U'N';
      case U'k': return U'K';
    }
    return c;
  }
  switch (c) {
    case U'k': return U'K';
    case U'n': return U'N';
    case U'q': return U'Q';
    case U'r': return U'R';
  }
  return c;
}

std::optional<Text> insert_mark(const Text& t) {
  if (t.size() < 2) return std::nullopt;
  for (std::size_t i = t.size() - 1; i-- > 0;) {
    if (is_file(t[i]) && is_digit(t[i + 1])) {
      Text out = t.substr(0, i);
      out += U'x';
      out.append(t, i, Text::npos);
      return out;
    }
  }
  return std::nullopt;
}

Text normalize_text(std::string_view reading, Notation notation) {
  Text t = decode(reading);
  std::size_t first = 0, end = t.size();
  while (first < end && base::is_white_space(t[first])) ++first;
  while (end > first && base::is_white_space(t[end - 1])) --end;
  t = t.substr(first, end - first);
  while (!t.empty() && (t.back() == U' ' || t.back() == U'!' || t.back() == U'?')) t.pop_back();
  for (char32_t& c : t) {
    if (c == U':' || c == U'\u00D7') c = U'x';
    c = map_piece_letter(c, notation);
  }
  bool has_dash = false, castling_only = true;
  for (char32_t c : t) {
    has_dash |= c == U'-';
    castling_only &= c == U'0' || c == U'O' || c == U'o' || c == U'-';
  }
  if (has_dash && castling_only)
    for (char32_t& c : t)
      if (c == U'0' || c == U'o') c = U'O';
  if (t.empty()) return t;
  std::optional<char32_t> mark;
  if (t.back() == U'+' || t.back() == U'#') {
    mark = t.back();
    t.pop_back();
    if (t.empty()) return Text(1, *mark);
  }
  if (t.back() == U'x') {
    t.pop_back();
    if (auto with_mark = insert_mark(t)) t = std::move(*with_mark);
  }
  if (mark) t += *mark;
  return t;
}

// The substitutes of one character at position `pos`, in the order they
// are tried. Piece letters are confused only as the move's first character.
std::u32string_view substitutes(char32_t c, std::size_t pos) {
  switch (c) {
    case U'K': return pos == 0 ? U"NR" : U"";
    case U'R': return pos == 0 ? U"NKB" : U"";
    case U'N': return pos == 0 ? U"RK" : U"";
    case U'B': return pos == 0 ? U"R" : U"";
    case U'a': return U"b";
    case U'b': return U"ac";
    case U'c': return U"bd";
    case U'd': return U"ce";
    case U'e': return U"df";
    case U'f': return U"eg";
    case U'g': return U"fh";
    case U'h': return U"g";
    case U'1': return U"7";
    case U'3': return U"58";
    case U'5': return U"368";
    case U'6': return U"58";
    case U'7': return U"1";
    case U'8': return U"356";
  }
  return U"";
}

}  // namespace

std::optional<std::string> insert_capture_mark(std::string_view text) {
  auto out = insert_mark(decode(text));
  if (!out) return std::nullopt;
  return encode(*out);
}

std::string normalize(std::string_view reading, Notation notation) { return encode(normalize_text(reading, notation)); }

std::vector<Variant> expansions(std::string_view reading, Notation notation) {
  const Text base = normalize_text(reading, notation);
  const bool piece = starts_with_piece(base);
  std::vector<Text> texts{base};
  auto offer = [&](Text t) {
    if (starts_with_piece(t) != piece || t == base) return;
    for (const Text& have : texts)
      if (have == t) return;
    texts.push_back(std::move(t));
  };
  if (base == U"O-O-O") offer(U"O-O");
  if (base == U"O-O") offer(U"O-O-O");
  if (const std::size_t x = base.find(U'x'); x != Text::npos) {
    Text without = base;
    without.erase(x, 1);
    offer(std::move(without));
  } else if (auto with_mark = insert_mark(base)) {
    offer(std::move(*with_mark));
  }
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (char32_t sub : substitutes(base[i], i)) {
      Text t = base;
      t[i] = sub;
      offer(std::move(t));
    }
  }
  std::vector<Variant> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(Variant{encode(texts[i]), i == 0 ? 0u : 1u});
  return out;
}

}  // namespace recognize::core::confusion
