#include "store/games_query.h"

#include <algorithm>

#include "base/unicode.h"
#include "store/internal/games_table.h"

namespace store {

std::string lower_text(std::string_view text) {
  // Full lower-casing maps an ASCII text letter by letter, A-Z only; doing
  // that here spares the case mapper on the names and openings of a scan.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  if (base::is_valid_utf8(text)) return base::to_lower(text);
  return base::to_lower(base::utf8_lossy(text));
}

std::string name_range_end(std::string_view prefix) {
  std::string end(prefix);
  end += "\xEF\xBF\xBF";
  return end;
}

std::optional<std::string> eco_token(std::string_view lowered) {
  // The first word: the text up to its first white-space code point (the
  // caller has trimmed it, so it does not start with one).
  size_t pos = 0;
  size_t end = 0;
  while (pos < lowered.size()) {
    char32_t c = base::next_code_point(lowered, pos);
    if (base::is_white_space(c)) break;
    end = pos;
  }
  std::string_view word = lowered.substr(0, end);
  auto is_letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  if (word.size() < 2 || !is_letter(word[0]) || !is_digit(word[1])) return std::nullopt;
  return base::to_upper(word);
}

Result<std::optional<GameRecord>> read_game(const GamesTable& games, uint32_t id) {
  auto guard = TRY(games.get(id));
  if (!guard) return std::optional<GameRecord>();
  zelk::ByteView bytes = TRY(guard->value());
  return std::optional<GameRecord>(TRY(decode_game_record(bytes)));
}

}  // namespace store
