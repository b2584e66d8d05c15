/*
 * Checks, repairs, decodes, encodes, trims, quotes and case-maps UTF-8 text. Validation and lossy
 * repair both rest on one probe of a sequence's bytes, while trimming and quoting step through
 * code points with an unchecked decoder, so their text must be well-formed first; quoting sees to
 * that itself, trimming leaves it to the caller. Case mapping goes through ICU with a map kept per
 * thread.
 */
#include "base/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/panic.h"

namespace base {
namespace {

// Length of the well-formed prefix of the sequence starting at `i` and the
// sequence's full length; valid when both are equal.
struct SeqProbe {
  std::size_t good;  // bytes that belong to a (possibly incomplete) valid sequence
  std::size_t need;  // bytes the lead byte announces (0 for an invalid lead)
};

SeqProbe probe(std::string_view s, std::size_t i) {
  // Past the end this gives -1, which fails every range check below, so a cut-off sequence needs
  // no test of its own.
  auto b = [&](std::size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  const int b0 = b(0);
  if (b0 < 0x80) return {1, 1};
  int lo = 0x80, hi = 0xBF;
  std::size_t need;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the invalid
  // leads.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // The second byte's range narrows for four leads: 0xE0 and 0xF0 would otherwise admit overlong
    // forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  const int b1 = b(1);
  if (b1 < lo || b1 > hi) return {1, need};
  for (std::size_t k = 2; k < need; ++k) {
    const int bk = b(k);
    if (bk < 0x80 || bk > 0xBF) return {k, need};
  }
  return {need, need};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the common case, eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII; the slower steps below then take
      // one character before this loop is tried again.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The loop above may have used up the text exactly, and s[i] would then lie outside it.
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const SeqProbe p = probe(s, i);
    if (p.need == 0 || p.good != p.need) return false;
    i += p.need;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const SeqProbe p = probe(s, i);
    if (p.need != 0 && p.good == p.need) {
      out.append(s.substr(i, p.need));
      i += p.need;
    } else {
      out.append(kReplacement);
      // One replacement stands for a whole broken prefix: E2 82 41 probes as good 2, need 3, so
      // both bytes become one U+FFFD and the "A" is read afresh. An invalid lead has good 0 and
      // must still advance by one, or the loop would never end.
      i += p.good == 0 ? 1 : p.good;
    }
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Needs pos inside well-formed text, at the start of a sequence; the lead byte alone decides how
// many bytes are read. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC and moves pos by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto c0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k]) & 0x3F); };
  char32_t c;
  std::size_t n;
  if (c0 < 0x80) {
    c = c0, n = 1;
  } else if (c0 < 0xE0) {
    c = ((c0 & 0x1F) << 6) | cont(1), n = 2;
  } else if (c0 < 0xF0) {
    c = ((c0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), n = 3;
  } else {
    c = ((c0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), n = 4;
  }
  pos += n;
  return c;
}

// The caller passes a valid scalar value, as only the size is looked at: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string debug_quoted(std::string_view text) {
  // Repaired text is never empty, since it holds at least one U+FFFD, so an empty `lossy` means
  // the input was valid and can be viewed without a copy.
  const std::string lossy = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  const std::string_view s = lossy.empty() ? text : std::string_view(lossy);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = next_code_point(s, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(s.substr(at, pos - at));
    }
  }
  out += '"';
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_white_space(next_code_point(s, p))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One root-locale case map per thread: UCaseMap is not shared across threads.
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    // A throw here leaves the thread's map uninitialised, so the next call tries to open it again.
    if (U_FAILURE(err)) panic("ICU case map unavailable");
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

template <class F>
std::string map_case(std::string_view text, F f) {
  // Mapping can lengthen text (U+0130 lower-cases from two bytes to three); the spare room usually
  // saves a second pass.
  std::string out(text.size() + 16, '\0');
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = f(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                        static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still returns the full length needed, so the retry fits. A result that
      // fills the buffer exactly only draws a warning about the missing terminator, not a failure.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) panic("ICU case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  // An empty view may hold a null pointer, which this keeps away from ICU.
  if (text.empty()) return {};
  return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (text.empty()) return {};
  return map_case(text, ucasemap_utf8ToUpper);
}

}  // namespace base
