// Reading outside JSON: the nesting limit (at the limit a document, one
// level more an error, a hundred thousand levels no crash), syntax errors,
// and the keys an object repeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace base {
namespace {

// `depth` arrays inside each other around `inner`, or objects under "k".
std::string nested(std::size_t depth, bool objects = false, std::string_view inner = "") {
  // With objects and no inner text a 1 goes in the middle, because a key needs a value, while an
  // empty array needs none: nested(2) gives [[]] and nested(2, true) gives {"k":{"k":1}}.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += inner.empty() ? (objects ? "1" : "") : inner;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonRead, NestingUpToTheLimitIsReadAndOneLevelMoreIsRefused) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    bool read;
  };
  // The depth counts open arrays and objects together. The mixed text has kJsonMaxDepth - 1
  // arrays, then an object, then an array, so kJsonMaxDepth + 1 levels, and its limit is raised by
  // one to match. A scalar opens no level and passes limit 0; [] opens one and does not.
  const std::vector<Case> cases{
      {"arrays at the limit", nested(kJsonMaxDepth), kJsonMaxDepth, true},
      {"arrays one deeper", nested(kJsonMaxDepth + 1), kJsonMaxDepth, false},
      {"objects at the limit", nested(kJsonMaxDepth, true), kJsonMaxDepth, true},
      {"objects one deeper", nested(kJsonMaxDepth + 1, true), kJsonMaxDepth, false},
      {"mixed at the limit", nested(kJsonMaxDepth - 1, false, "{\"a\":[]}"), kJsonMaxDepth + 1, true},
      {"a hundred thousand", nested(100000), kJsonMaxDepth, false},
      {"unclosed, a hundred thousand deep", std::string(100000, '['), kJsonMaxDepth, false},
      {"a smaller limit", nested(3), 2, false},
      {"a scalar under limit 0", "5", 0, true},
      {"an array under limit 0", "[]", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_json(c.text, {.max_depth = c.limit});
    const auto ordered = read_ordered_json(c.text, {.max_depth = c.limit});
    // Stops the test on a wrong outcome, since the branches below read the value or the error
    // without asking again which one is there.
    ASSERT_EQ(got.has_value(), c.read) << (got ? "" : got.error().text);
    ASSERT_EQ(ordered.has_value(), c.read);
    if (c.read) {
      // The document is whole and can be written out again.
      EXPECT_EQ(got->dump(), nlohmann::json::parse(c.text).dump());
      EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(c.text).dump());
    } else {
      // Also holds for the unclosed text, which is bad syntax as well: the depth must be noticed
      // on the way in, before the missing brackets are.
      EXPECT_EQ(got.error().kind, JsonError::Kind::too_deep);
      EXPECT_EQ(got.error().text, "JSON te diep genest: meer dan " + std::to_string(c.limit) + " niveaus");
      EXPECT_EQ(ordered.error().kind, JsonError::Kind::too_deep);
    }
  }
}

TEST(JsonRead, ReadsWhatNlohmannReadsAndNamesItsSyntaxErrors) {
  for (const char* text : {R"({"b":[1,-2,3.5,"x",null,true],"a":{}})", " \n[1] ", "\xEF\xBB\xBF{}", R"("\u00e9")"}) {
    SCOPED_TRACE(text);
    auto got = read_json(text);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, nlohmann::json::parse(text));
  }
  // Object members keep their order in the ordered document.
  EXPECT_EQ(read_ordered_json(R"({"z":1,"a":2})")->dump(), R"({"z":1,"a":2})");
  // In order: no document, an unclosed array, a missing colon, a second document after the first,
  // a cut-off literal and a byte that is not UTF-8.
  for (const char* text : {"", "[1,", "{\"a\" 1}", "[1] [2]", "nul", "\"\xff\""}) {
    SCOPED_TRACE(text);
    auto got = read_json(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, JsonError::Kind::syntax);
    EXPECT_FALSE(got.error().text.empty());
    EXPECT_FALSE(got.error().text.starts_with("[json.exception")) << got.error().text;
  }
}

TEST(JsonRead, ReportsRepeatedKeysByPathAndKeepsTheLastValue) {
  std::vector<std::string> repeated;
  auto got = read_json(R"([{"name":"a","name":"b","options":[{"v":1,"v":2}]},{"x":{"y":1,"y":2},"x":3}])",
                       {.repeated_keys = &repeated});
  ASSERT_TRUE(got);
  // Paths come in the order the repeats are met, with array positions as numbers. /1/x/y precedes
  // /1/x because the first x is read through before the second x turns up, and it is reported even
  // though 3 then replaces that whole value.
  EXPECT_EQ(repeated, (std::vector<std::string>{"/0/name", "/0/options/0/v", "/1/x/y", "/1/x"}));
  EXPECT_EQ((*got)[0]["name"], "b");
  EXPECT_EQ((*got)[1]["x"], 3);
}

}  // namespace
}  // namespace base
