/*
 * Two independent helpers for raw PGN text: one brings bytes of unknown encoding to UTF-8, the
 * other takes the move number off a token.
 */
#include "pgn/text.h"

#include <cstdint>

#include "base/unicode.h"

namespace pgn {
namespace {

// Windows-1252 code points of bytes 0x80..0x9F; the undefined positions
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) keep their own value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

std::string decode_text(std::string_view bytes) {
  // The whole text is judged at once: a single invalid sequence makes every byte count as
  // Windows-1252. Then 0x93 becomes U+201C through the table, and 0xE9 becomes U+00E9 directly.
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else if (b < 0xA0)
      base::append_utf8(out, kCp1252High[b - 0x80]);
    else
      base::append_utf8(out, b);
  }
  return out;
}

// "12.e4" gives "e4", "12..." gives none, and "1-0" or "12" come back whole. The result views the
// token's own characters.
std::optional<std::string_view> strip_move_number(std::string_view token) {
  std::size_t digits = 0;
  while (digits < token.size() && token[digits] >= '0' && token[digits] <= '9') ++digits;
  if (digits == 0 || digits == token.size() || token[digits] != '.') return token;
  std::size_t rest = digits;
  while (rest < token.size() && token[rest] == '.') ++rest;
  if (rest == token.size()) return std::nullopt;
  return token.substr(rest);
}

}  // namespace pgn
