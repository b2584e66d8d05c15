/*
 * Builds the byte strings that index rows are sorted and found by, and recognises the start
 * position in a FEN. The append functions do the work, adding to the end of the caller's buffer
 * without clearing it; the string-returning ones reserve space and delegate to them, so both forms
 * give identical bytes. The FEN test stands apart and shares nothing with the builders.
 */
#include "store/keys.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace store {
namespace {

constexpr std::string_view kNoDate = "0000.00.00";

// Filled from the last digit back, keeping leading zeros, so byte order equals numeric order: id
// 255 gives "000000ff".
void append_hex_id(std::string& out, uint32_t id) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[8];
  for (int i = 7; i >= 0; --i) {
    buf[i] = digits[id & 0xF];
    id >>= 4;
  }
  out.append(buf, 8);
}

}  // namespace

std::string_view key_date(std::string_view date) {
  if (!date.empty() && date[0] >= '0' && date[0] <= '9') return date;
  return kNoDate;
}

void append_date_key(std::string& out, std::string_view date, uint32_t id) {
  out.append(key_date(date));
  out.push_back('|');
  append_hex_id(out, id);
}

void append_player_key(std::string& out, std::string_view name, std::string_view date, uint32_t id) {
  // Names are nearly always ASCII, where full lower-casing only maps A-Z;
  // the case library costs far more than that loop.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  } else {
    // Headers come from PGN decoded lossily, so they are UTF-8; a record
    // written by another tool might not be, and the key must still be
    // built the same way every time.
    out.append(base::is_valid_utf8(name) ? base::to_lower(name) : base::to_lower(base::utf8_lossy(name)));
  }
  // NUL sorts below every other byte, so the keys of "li" come before those of "lin" whatever date
  // follows.
  out.push_back('\0');
  out.append(key_date(date));
  out.push_back('\0');
  append_hex_id(out, id);
}

void append_rating_key(std::string& out, uint16_t rating, uint32_t id) {
  char digits[5];
  unsigned r = rating;
  // Five digits hold the largest uint16_t, 65535; the zero padding makes 900 ("00900") sort before
  // 2400 ("02400").
  for (int i = 4; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + r % 10);
    r /= 10;
  }
  out.append(digits, 5);
  out.push_back('\0');
  append_hex_id(out, id);
}

void append_eco_key(std::string& out, std::string_view eco, uint32_t id) {
  out.append(eco);
  out.push_back('\0');
  append_hex_id(out, id);
}

std::string date_key(std::string_view date, uint32_t id) {
  std::string out;
  out.reserve(key_date(date).size() + 9);
  append_date_key(out, date, id);
  return out;
}

std::string player_key(std::string_view name, std::string_view date, uint32_t id) {
  std::string out;
  // Two separators and eight hex digits make the 10. Lower-casing can change a name's byte length,
  // so this is only an estimate.
  out.reserve(name.size() + key_date(date).size() + 10);
  append_player_key(out, name, date, id);
  return out;
}

std::string rating_key(uint16_t rating, uint32_t id) {
  std::string out;
  out.reserve(14);
  append_rating_key(out, rating, id);
  return out;
}

std::string eco_key(std::string_view eco, uint32_t id) {
  std::string out;
  out.reserve(eco.size() + 9);
  append_eco_key(out, eco, id);
  return out;
}

uint16_t game_rating(uint16_t white_elo, uint16_t black_elo) {
  if (white_elo != 0 && black_elo != 0) {
    // For example, 2401 and 2500 give 4901 / 2 = 2450.
    return static_cast<uint16_t>((uint32_t{white_elo} + uint32_t{black_elo}) / 2);
  }
  return white_elo > black_elo ? white_elo : black_elo;
}

bool is_start_fen(std::string_view fen) {
  if (!base::is_valid_utf8(fen)) return false;
  std::array<std::string_view, 2> fields;
  size_t found = 0;
  size_t pos = 0;
  while (pos < fen.size() && found < 2) {
    // Skip a run of white space, then take one field.
    size_t p = pos;
    while (p < fen.size()) {
      size_t next = p;
      // `next` moves past the character, but `p` stays on it, so the field starts there.
      if (!base::is_white_space(base::next_code_point(fen, next))) break;
      p = next;
    }
    if (p >= fen.size()) break;
    size_t start = p;
    size_t end = p;
    while (end < fen.size()) {
      size_t next = end;
      if (base::is_white_space(base::next_code_point(fen, next))) break;
      end = next;
    }
    fields[found++] = fen.substr(start, end - start);
    pos = end;
  }
  // A board field alone leaves `found` at 1 and fails.
  return found == 2 && fields[0] == "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR" && fields[1] == "w";
}

}  // namespace store
