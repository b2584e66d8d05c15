/*
 * Turns a handwritten move reading into SAN and lists the texts one confusion away from it. Each
 * public function takes the byte path for ASCII text and otherwise decodes to code points, so the
 * shared templates can index whole characters in both cases; results go back to UTF-8. The
 * expansions are built on the normalized text, so cleaning has to come before substitution.
 * Nothing is kept between calls.
 */
#include "recognize/confusion.h"

#include <type_traits>

#include "base/unicode.h"

namespace recognize::core::confusion {
namespace {

// Readings are almost always ASCII; those are worked on byte by byte, and
// any other text character by character after decoding it.
using Wide = std::u32string;

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Malformed UTF-8 is repaired before decoding. `repaired` is declared outside the branch because
// `utf8` then points into it for the rest of the function.
Wide decode(std::string_view utf8) {
  std::string repaired;
  if (!base::is_valid_utf8(utf8)) {
    repaired = base::utf8_lossy(utf8);
    utf8 = repaired;
  }
  Wide out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(base::next_code_point(utf8, pos));
  return out;
}

// The narrow overload changes nothing; it lets expand call encode for either text type.
std::string encode(const std::string& text) { return text; }
std::string encode(const Wide& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) base::append_utf8(out, c);
  return out;
}

template <class C>
bool is_piece_letter(C c) {
  return c == 'B' || c == 'K' || c == 'N' || c == 'Q' || c == 'R';
}
template <class C>
bool is_file(C c) {
  return c >= 'a' && c <= 'h';
}
template <class C>
bool is_digit(C c) {
  return c >= '0' && c <= '9';
}
template <class Text>
bool starts_with_piece(const Text& t) {
  return !t.empty() && is_piece_letter(t.front());
}
template <class C>
bool is_space(C c) {
  // The step through the unsigned type keeps a negative char from being sign-extended into a huge
  // code point.
  return base::is_white_space(static_cast<char32_t>(static_cast<std::make_unsigned_t<C>>(c)));
}

// Applied to every character, so a promotion letter is mapped too: Dutch "e8=D" becomes "e8=Q". A
// small d in Dutch, or a small b otherwise, stays, as it may be a file.
template <class C>
C map_piece_letter(C c, Notation notation) {
  if (notation == Notation::Dutch) {
    switch (c) {
      case 'D': return 'Q';
      case 'T': case 't': return 'R';
      case 'L': case 'l': return 'B';
      case 'P': case 'p': return 'N';
      case 'k': return 'K';
    }
    return c;
  }
  switch (c) {
    case 'k': return 'K';
    case 'n': return 'N';
    case 'q': return 'Q';
    case 'r': return 'R';
  }
  return c;
}

template <class Text>
std::optional<Text> insert_mark(const Text& t) {
  if (t.size() < 2) return std::nullopt;
  // Runs from the right so the target square is found before a square of origin: "Nbd2" gives
  // "Nbxd2". The size test above keeps the subtraction from wrapping.
  for (std::size_t i = t.size() - 1; i-- > 0;) {
    if (is_file(t[i]) && is_digit(t[i + 1])) {
      Text out = t.substr(0, i);
      out += 'x';
      out.append(t, i, Text::npos);
      return out;
    }
  }
  return std::nullopt;
}

template <class Text>
Text normalize_text(Text t, Notation notation) {
  std::size_t first = 0, end = t.size();
  while (first < end && is_space(t[first])) ++first;
  while (end > first && is_space(t[end - 1])) --end;
  t = t.substr(first, end - first);
  while (!t.empty() && (t.back() == ' ' || t.back() == '!' || t.back() == '?')) t.pop_back();
  bool has_dash = false, castling_only = true;
  for (auto& c : t) {
    if (c == ':' || static_cast<char32_t>(c) == U'\u00D7') c = 'x';
    c = map_piece_letter(c, notation);
    has_dash |= c == '-';
    castling_only &= c == '0' || c == 'O' || c == 'o' || c == '-';
  }
  // Both conditions are needed: "0-0" becomes "O-O", while "e4-e5" has a dash but other characters
  // too and is left alone.
  if (has_dash && castling_only)
    for (auto& c : t)
      if (c == '0' || c == 'o') c = 'O';
  if (t.empty()) return t;
  std::optional<typename Text::value_type> mark;
  // The check or mate sign is set aside so that a capture mark before it becomes the last
  // character: "Nf3x+" is reduced to "Nf3x", turned into "Nxf3" and given its "+" back.
  if (t.back() == '+' || t.back() == '#') {
    mark = t.back();
    t.pop_back();
    if (t.empty()) return Text(1, *mark);
  }
  if (t.back() == 'x') {
    t.pop_back();
    // Without a square to put it before, the trailing mark is simply lost: "Nx" gives "N".
    if (auto with_mark = insert_mark(t)) t = std::move(*with_mark);
  }
  if (mark) t += *mark;
  return t;
}

// The substitutes of one character at position `pos`, in the order they
// are tried. Piece letters are confused only as the move's first character.
std::string_view substitutes(char32_t c, std::size_t pos) {
  // Each pair stands in both directions, as 3 offers 8 and 8 offers 3. Characters not listed, such
  // as Q, 2 and 4, have no substitutes.
  switch (c) {
    case U'K': return pos == 0 ? "NR" : "";
    case U'R': return pos == 0 ? "NKB" : "";
    case U'N': return pos == 0 ? "RK" : "";
    case U'B': return pos == 0 ? "R" : "";
    case U'a': return "b";
    case U'b': return "ac";
    case U'c': return "bd";
    case U'd': return "ce";
    case U'e': return "df";
    case U'f': return "eg";
    case U'g': return "fh";
    case U'h': return "g";
    case U'1': return "7";
    case U'3': return "58";
    case U'5': return "368";
    case U'6': return "58";
    case U'7': return "1";
    case U'8': return "356";
  }
  return "";
}

// "Nf3" yields, in this order, Nf3, Nxf3, Rf3, Kf3, Ne3, Ng3, Nf5 and Nf8. Every change starts
// from `base` and not from an earlier variant, which keeps all of them one edit away.
template <class Text>
std::vector<Variant> expand(const Text& base) {
  const bool piece = starts_with_piece(base);
  std::vector<Text> texts{base};
  auto offer = [&](Text t) {
    if (starts_with_piece(t) != piece || t == base) return;
    for (const Text& have : texts)
      if (have == t) return;
    texts.push_back(std::move(t));
  };
  const Text long_castle{'O', '-', 'O', '-', 'O'}, short_castle{'O', '-', 'O'};
  if (base == long_castle) offer(short_castle);
  if (base == short_castle) offer(long_castle);
  if (const std::size_t x = base.find('x'); x != Text::npos) {
    Text without = base;
    without.erase(x, 1);
    offer(std::move(without));
  } else if (auto with_mark = insert_mark(base)) {
    offer(std::move(*with_mark));
  }
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (char sub : substitutes(static_cast<char32_t>(base[i]), i)) {
      Text t = base;
      t[i] = sub;
      offer(std::move(t));
    }
  }
  std::vector<Variant> out;
  out.reserve(texts.size());
  // The base was put in first and offer only appends, so index 0 is the one text with no edits.
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(Variant{encode(texts[i]), i == 0 ? 0u : 1u});
  return out;
}

}  // namespace

std::optional<std::string> insert_capture_mark(std::string_view text) {
  if (is_ascii(text)) return insert_mark(std::string(text));
  auto out = insert_mark(decode(text));
  if (!out) return std::nullopt;
  return encode(*out);
}

std::string normalize(std::string_view reading, Notation notation) {
  if (is_ascii(reading)) return normalize_text(std::string(reading), notation);
  return encode(normalize_text(decode(reading), notation));
}

std::vector<Variant> expansions(std::string_view reading, Notation notation) {
  if (is_ascii(reading)) return expand(normalize_text(std::string(reading), notation));
  return expand(normalize_text(decode(reading), notation));
}

}  // namespace recognize::core::confusion
