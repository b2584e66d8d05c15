/*
 * Checks the reader that turns JSON into a search query, in both the object form and the array
 * form, and the exact wording of its errors. Two helpers parse a text and return either the query
 * or the error, and the tests compare these with hand-built values. The last test bounds how
 * deeply queries may be nested.
 */
#include "core/query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace core {
namespace {

using nlohmann::json;

Query read_ok(std::string_view text) {
  auto r = read_query(json::parse(text));
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
  // A failed read is recorded above and an empty query is returned, so the test goes on without
  // touching a missing value.
  return r ? *r : Query{};
}

std::string read_err(std::string_view text) {
  auto r = read_query(json::parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  // An unexpected success gives an empty text, so the caller's comparison with a real message
  // fails as well.
  return r ? "" : r.error();
}

TEST(QueryReader, ObjectAndArrayFormsAgree) {
  // The reader takes the FEN as plain text and does not check it, so even this string is accepted.
  Query q = read_ok(R"({"kind": "exact_position", "fen": "not a fen"})");
  EXPECT_EQ(q, (Query{ExactPosition{"not a fen"}}));
  EXPECT_EQ(read_ok(R"(["exact_position", "not a fen"])"), q);
  // The key "note" is unknown and is passed over without an error.
  EXPECT_EQ(read_ok(R"({"fen": "not a fen", "kind": "exact_position", "note": 1})"), q);

  Query m = read_ok(R"({"kind": "material", "counts": [{"role": "rook", "color": "white", "count": 1}]})");
  EXPECT_EQ(m, (Query{Material{{MaterialCount{Role::Rook, Color::White, 1}}, false}}));
  // A count may also be written as an array in the order role, colour, count. The colour switch
  // may be left out in either form and is then false.
  EXPECT_EQ(read_ok(R"(["material", [["rook", "white", 1]]])"), m);
  EXPECT_EQ(read_ok(R"(["material", [], true])"), (Query{Material{{}, true}}));

  // A role or colour may be a plain name or an object with that name as its single key, holding
  // null or an empty object. Both spellings mean the same, and the unknown key "x" is ignored here
  // too.
  Query p = read_ok(R"({"kind": "pattern", "pieces": [{"role": {"pawn": null}, "color": {"black": {}},
                      "square": "e4", "x": 0}, ["king", "white", "g1"]]})");
  EXPECT_EQ(p, (Query{Pattern{{PieceConstraint{Role::Pawn, Color::Black, "e4"},
                               PieceConstraint{Role::King, Color::White, "g1"}}}}));
}

TEST(QueryReader, AndOrOnlyInArrayForm) {
  // The sub-queries follow the tag directly in the same array and may mix both forms. A tag with
  // nothing after it is an empty list, not an error.
  Query q = read_ok(R"(["and", {"kind": "pattern", "pieces": []}, ["material", []]])");
  EXPECT_EQ(q, (Query{And{{Query{Pattern{}}, Query{Material{}}}}}));
  EXPECT_EQ(read_ok(R"(["or"])"), (Query{Or{}}));
  // Inside a list a case may be named by its index.
  EXPECT_EQ(read_ok(R"(["or", {"kind": 1, "pieces": []}, [0, "x"]])"),
            (Query{Or{{Query{Pattern{}}, Query{ExactPosition{"x"}}}}}));
  EXPECT_EQ(read_err(R"({"kind": "and", "queries": []})"), "invalid type: map, expected a sequence");
}

TEST(QueryReader, ErrorTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Lengths in the messages do not count the tag, so ["exact_position"] has length 0. Whole
  // numbers outside a range are an invalid value, such as 70000, which is above the u16 limit of
  // 65535. A number written with a fraction is an invalid type, even 2.0.
  const Case cases[] = {
      {"null", "invalid type: null, expected internally tagged enum Query"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Query"},
      {"\"x\"", "invalid type: string \"x\", expected internally tagged enum Query"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind": "Pattern", "pieces": []})",
       "unknown variant `Pattern`, expected one of `exact_position`, `pattern`, `material`, `and`, `or`"},
      {R"({"kind": 1, "pieces": []})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["and", [7]])", "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {R"(["and", [1.5]])", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"kind": "exact_position"})", "missing field `fen`"},
      {R"({"kind": "pattern"})", "missing field `pieces`"},
      {R"({"kind": "material", "any_color": true})", "missing field `counts`"},
      {R"({"kind": "exact_position", "fen": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind": "pattern", "pieces": {}})", "invalid type: map, expected a sequence"},
      {R"({"kind": "material", "counts": [], "any_color": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"(["exact_position"])", "invalid length 0, expected struct variant Query::ExactPosition with 1 element"},
      {R"(["pattern"])", "invalid length 0, expected struct variant Query::Pattern with 1 element"},
      {R"(["material"])", "invalid length 0, expected struct variant Query::Material with 2 elements"},
      {R"(["exact_position", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["material", [], false, 1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["pattern", [{"color": "white", "square": "e4"}]])", "missing field `role`"},
      {R"(["pattern", [{"role": "pawn", "square": "e4"}]])", "missing field `color`"},
      {R"(["pattern", [{"role": "pawn", "color": "white"}]])", "missing field `square`"},
      {R"(["material", [{"role": "pawn", "color": "white"}]])", "missing field `count`"},
      {R"(["pattern", [["pawn", "white"]]])", "invalid length 2, expected struct PieceConstraint with 3 elements"},
      {R"(["material", [["pawn"]]])", "invalid length 1, expected struct MaterialCount with 3 elements"},
      {R"(["pattern", ["e4"]])", "invalid type: string \"e4\", expected struct PieceConstraint"},
      {R"(["material", [3]])", "invalid type: integer `3`, expected struct MaterialCount"},
      {R"(["pattern", [["Pawn", "white", "e4"]]])",
       "unknown variant `Pawn`, expected one of `pawn`, `knight`, `bishop`, `rook`, `queen`, `king`"},
      {R"(["pattern", [["pawn", "red", "e4"]]])", "unknown variant `red`, expected `white` or `black`"},
      {R"(["pattern", [[1, "white", "e4"]]])", "invalid type: integer `1`, expected string or map"},
      {R"(["pattern", [[{}, "white", "e4"]]])", "invalid value: map, expected map with a single key"},
      {R"(["pattern", [[{"pawn": 1}, "white", "e4"]]])", "invalid type: integer `1`, expected unit"},
      {R"(["material", [["rook", "white", 70000]]])", "invalid value: integer `70000`, expected u16"},
      {R"(["material", [["rook", "white", -1]]])", "invalid value: integer `-1`, expected u16"},
      {R"(["material", [["rook", "white", 2.0]]])", "invalid type: floating point `2.0`, expected u16"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_err(c.input), c.error) << c.input;
}

TEST(QueryReader, NestingIsBounded) {
  // Wraps one empty "or" in depth - 1 "and" arrays, so depth counts the queries themselves: depth
  // 2 gives ["and", ["or"]].
  auto nested = [](int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += "[\"and\", ";
    s += "[\"or\"]";
    for (int i = 1; i < depth; ++i) s += "]";
    return s;
  };
  // The limit itself is still accepted and one level more is refused.
  EXPECT_TRUE(read_query(json::parse(nested(kMaxQueryDepth))).has_value());
  EXPECT_EQ(read_err(nested(kMaxQueryDepth + 1)), "recursion limit exceeded");
  // The depth has to be checked on the way down; a reader that first descended through all the
  // levels could run out of stack here.
  EXPECT_EQ(read_err(nested(50'000)), "recursion limit exceeded");
}

}  // namespace
}  // namespace core
