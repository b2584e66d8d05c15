// Text helpers shared by every module: UTF-8 validation and lossy decoding,
// the Unicode White_Space set used for trimming, and full (locale-independent)
// case mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD
// (the "substitution of maximal subparts" practice).
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing White_Space code points. The input must be
// valid UTF-8.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode case mapping, independent of locale (ß upper-cases to SS,
// final sigma lower-cases to ς). The input must be valid UTF-8.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Unicode's control characters (general category Cc): U+0000 to U+001F,
// U+007F and U+0080 to U+009F.
bool is_control(char32_t c);

// Debug form of a text as error messages show it: in double quotes, with
// quote, backslash, \t \r \n \0 escaped and other control characters as
// \u{hex}. Invalid UTF-8 is decoded lossily first.
std::string debug_quoted(std::string_view text);

// Decodes one code point of valid UTF-8 at `pos`, advancing it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace base
