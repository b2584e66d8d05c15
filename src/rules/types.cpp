/*
 * Converts roles to letters and squares to and from their two-character names.
 */
#include "rules/types.h"

namespace rules {

char role_letter(Role r) {
  static constexpr char kLetters[] = {'P', 'N', 'B', 'R', 'Q', 'K'};
  return kLetters[index(r)];
}

std::optional<Square> Square::from_str(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  const char f = text[0], r = text[1];
  if (f < 'a' || f > 'h' || r < '1' || r > '8') return std::nullopt;
  // For "e4" this is 3 * 8 + 4 = 28.
  return Square((r - '1') * 8 + (f - 'a'));
}

std::string Square::name() const {
  return std::string{static_cast<char>('a' + file()), static_cast<char>('1' + rank())};
}

}  // namespace rules
