#include "base/unicode.h"

#include <gtest/gtest.h>

#include "base/le.h"
#include "base/panic.h"
#include "base/result.h"

namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                 // é
      {"\xE2\x82\xAC", true},             // €
      {"\xF0\x9F\x98\x80", true},         // emoji
      {"\xC0\xAF", false},                // overlong
      {"\xE0\x80\xAF", false},            // overlong
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xC3", false},                    // truncated
      {"\x80", false},                    // lone continuation
      {"\xFF", false},
      // Long ASCII runs are checked a word at a time; what follows them, or
      // lies inside a word, is still checked.
      {"sixteen bytes ok\xC3\xA9 and more ascii", true},
      {"sixteen bytes ok\xC3", false},
      {"abc\xFF" "defghijklmnop", false},
      {"abcdefg\x80", false},
      {"abcdefgh\xE2\x82\xACijklmnop", true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // one incomplete sequence, one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // C0 is never a lead byte
      {"\xED\xA0\x80", r + r + r},          // surrogate: each byte on its own
      {"Caf\xE9", "Caf" + r},               // Latin-1 é
      {"\xC3\xA9\x80", "\xC3\xA9" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(base::trim("  \t a b \n"), "a b");
  EXPECT_EQ(base::trim("\xC2\xA0x\xE3\x80\x80"), "x");        // NBSP, ideographic space
  EXPECT_EQ(base::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");    // zero-width space is not White_Space
  EXPECT_EQ(base::trim("   "), "");
  EXPECT_EQ(base::trim_start("  a "), "a ");
  EXPECT_EQ(base::trim_end("  a "), "  a");
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(base::to_lower("Carlsen, Magnus"), "carlsen, magnus");
  EXPECT_EQ(base::to_lower("ÅNGSTRÖM"), "ångström");
  EXPECT_EQ(base::to_lower("İ"), "i\xCC\x87");          // full mapping, not Turkish
  EXPECT_EQ(base::to_lower("ΟΔΟΣ"), "οδος");              // final sigma
  EXPECT_EQ(base::to_upper("straße"), "STRASSE");
  EXPECT_EQ(base::to_lower(""), "");
}

TEST(LittleEndian, RoundTrip) {
  unsigned char buf[8];
  base::store_u64(buf, 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[7], 0x01);
  EXPECT_EQ(base::load_u64(buf), 0x0102030405060708ull);
  base::store_u16(buf, 0xBEEF);
  EXPECT_EQ(base::load_u16(buf), 0xBEEF);
  std::string s;
  base::append_le<uint32_t>(s, 7);
  EXPECT_EQ(s, std::string("\x07\x00\x00\x00", 4));
}

base::Result<int, std::string> half(int x) {
  if (x % 2) return base::fail(std::string("odd"));
  return x / 2;
}

base::Result<int, std::string> quarter(int x) {
  int h = TRY(half(x));
  return TRY(half(h));
}

TEST(Result, TryPropagatesErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_THROW(MAROLIN_ASSERT(1 + 1 == 3), base::Panic);
}

}  // namespace

namespace {

TEST(Unicode, DebugQuotedEscapesAsErrorTextsShowThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0x", 2), "\"\\0x\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},          // C1 control
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},   // printable non-ASCII kept
      {"\xFF", "\"\xEF\xBF\xBD\""},          // invalid UTF-8 shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
