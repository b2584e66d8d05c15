// The recognition server's replies read strictly and all or nothing, the
// re-read request written byte for byte, and whole-sheet replies turned into
// one cell reading per ply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recognize/records.h"

namespace recognize {
namespace {

// The tests here hand tables of JSON bodies to the two reply readers and compare the outcome with
// the expected records or the exact error text. They also check the request writer against literal
// text, and the conversion of rows to cells against hand-worked lists. Two small helpers bring
// both sides into comparable form: one builds expected rows, with {} for an absent side, and the
// other flattens cells into tuples. The tests share no state, so each can run alone and in any
// order.
RowReading row(uint32_t n, std::optional<std::string> w, std::optional<std::string> b) {
  return RowReading{n, std::move(w), std::move(b)};
}

// Rows come back in the order sent, so move 2 stays ahead of move 1 in the first case; sorting
// belongs to to_cells. A null side and a missing one both read as absent, while "" stays a
// present, empty text.
TEST(RecognizeResponseRead, AcceptsEveryAllowedShape) {
  struct Case {
    const char* body;
    std::vector<RowReading> rows;
  };
  // In the array forms position replaces the key: [5,"d4"] is move 5 with White's text and no
  // Black. The reply itself may be an array too, so in [[[1,"e4","e5"]]] the outer array is the
  // reply, the next one its rows and the innermost a single row.
  const Case cases[] = {
      {R"({"rows":[{"move_number":2,"white":"e4","black":"e5"},{"move_number":1}]})",
       {row(2, "e4", "e5"), row(1, {}, {})}},
      // Keys in any order; unknown keys skipped whatever they hold, twice too.
      {R"({"meta":{"a":[1,2,{"b":null}]},"rows":[{"black":null,"x":true,"white":"Nf3","move_number":7}],"meta":0})",
       {row(7, "Nf3", {})}},
      // The array forms, with optional values left off the end.
      {R"({"rows":[[3,"e4",null],[4],[5,"d4"],{"move_number":6,"black":"c5"}]})",
       {row(3, "e4", {}), row(4, {}, {}), row(5, "d4", {}), row(6, {}, "c5")}},
      {R"([[[1,"e4","e5"]]])", {row(1, "e4", "e5")}},
      // Only space, tab, line feed and carriage return around the value.
      {" \t\r\n{\"rows\":[]}\r\n\t ", {}},
      // The whole unsigned 32-bit range; -0 is an integer zero.
      {R"({"rows":[{"move_number":0},{"move_number":4294967295},{"move_number":-0}]})",
       {row(0, {}, {}), row(4294967295u, {}, {}), row(0, {}, {})}},
      // Texts exactly as sent: empty, blank, escaped.
      {R"({"rows":[{"move_number":1,"white":"","black":" Pf3\u00d7\n"}]})", {row(1, "", " Pf3\u00d7\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = RecognizeResponse::parse(c.body);
    // A failed parse has no rows to compare, so the test stops here before r is dereferenced. The
    // error text is evaluated only on failure.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->rows, c.rows);
  }
}

TEST(RecognizeResponseRead, RefusesWholeReplyOnAnyFault) {
  struct Case {
    // An owning string, because the nesting case is joined at run time and a plain pointer to that
    // temporary would dangle.
    std::string body;
    // Left empty where the text is malformed outside or below the record rules; those cases pin
    // the refusal and its code but not the wording.
    std::string message;  // exact when not empty
  };
  // The object around "x" is itself one level: 1 + 63 makes 64 and is read, 1 + 64 makes 65 and is
  // refused.
  const std::string deep63 = std::string(63, '[') + std::string(63, ']');
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  // An integer outside the range is an invalid value, but any number with a point or exponent is
  // an invalid type, even a whole one such as 1.0, and is quoted as it was sent. Strictness covers
  // known keys and array lengths: a fourth array element is refused even when null, although an
  // unknown object key is skipped.
  const Case cases[] = {
      {R"({})", "missing field `rows`"},
      {R"({"rows":[],"rows":[]})", "duplicate field `rows`"},
      {R"({"rows":[{"move_number":1,"white":"e4","white":"d4"}]})", "duplicate field `white`"},
      {R"({"rows":[{"move_number":1},{"white":"e4"}]})", "missing field `move_number`"},
      // One bad row spoils the rest.
      {R"({"rows":[{"move_number":1,"white":"e4"},{"move_number":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"rows":[{"move_number":4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"rows":[{"move_number":1.0}]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"rows":[{"move_number":1e0}]})", "invalid type: floating point `1e0`, expected u32"},
      {R"({"rows":[{"move_number":"1"}]})", "invalid type: string \"1\", expected u32"},
      {R"({"rows":[{"move_number":1,"white":5}]})", "invalid type: integer `5`, expected a string or null"},
      {R"({"rows":[[]]})", "invalid length 0, expected struct RowReading with 1 elements"},
      {R"({"rows":[[1,"e4","e5",null]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"rows":{}})", "invalid type: map, expected a sequence"},
      {R"({"rows":null})", "invalid type: null, expected a sequence"},
      {R"("rows")", "invalid type: string \"rows\", expected struct RecognizeResponse"},
      // Anything but the four white-space characters around the value.
      {R"({"rows":[]} x)", ""},
      {R"({"rows":[]}{})", ""},
      {"{\"rows\":[]}\f", ""},
      {"\xEF\xBB\xBF{\"rows\":[]}", ""},
      {"", ""},
      {R"({"rows":[)", ""},
      {"{\"rows\":[{\"move_number\":1,\"white\":\"\xff\"}]}", ""},
      // Nesting: 64 levels read, 65 do not.
      {R"({"rows":[],"x":)" + deep64 + "}", "recursion limit exceeded (more than 64 levels of nesting)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = RecognizeResponse::parse(c.body);
    // The error may be read only once the parse is known to have failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::BadReply);
    EXPECT_FALSE(r.error().text().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
  // The deepest nesting still allowed.
  EXPECT_TRUE(RecognizeResponse::parse(R"({"rows":[],"x":)" + deep63 + "}").has_value());
}

// Unlike the sides of a row, both fields of a candidate are required and a null text is refused.
// Confidence has no range check: the integer 1 and the negative -2 are both accepted.
TEST(RecognizePlyResponseRead, CandidatesAndTheirFaults) {
  auto ok = RecognizePlyResponse::parse(
      R"({"candidates":[{"san":"Pf3","confidence":1},{"confidence":0.25,"san":"Tf3","why":[1]},["e4",-2],["d4",1e-3]]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  const std::vector<Candidate> want{{"Pf3", 1.0f}, {"Tf3", 0.25f}, {"e4", -2.0f}, {"d4", 0.001f}};
  EXPECT_EQ(ok->candidates, want);
  // An empty list is a valid answer, distinct from a missing key, which is the first fault below.
  auto empty = RecognizePlyResponse::parse(R"({"candidates":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->candidates.empty());

  const std::pair<const char*, const char*> faults[] = {
      {R"({})", "missing field `candidates`"},
      {R"({"candidates":[{"san":"e4"}]})", "missing field `confidence`"},
      {R"({"candidates":[["e4"]]})", "invalid length 1, expected struct Candidate with 2 elements"},
      {R"({"candidates":[{"san":"e4","confidence":"high"}]})", "invalid type: string \"high\", expected f32"},
      {R"({"candidates":[{"san":"e4","san":"e5","confidence":1}]})", "duplicate field `san`"},
      {R"({"candidates":[{"san":null,"confidence":1}]})", "invalid type: null, expected a string"},
  };
  for (const auto& [body, message] : faults) {
    SCOPED_TRACE(body);
    auto r = RecognizePlyResponse::parse(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), message);
  }
  // A number too large for any float is refused by the reader itself.
  EXPECT_FALSE(RecognizePlyResponse::parse(R"({"candidates":[{"san":"e4","confidence":1e400}]})").has_value());
}

// Bodies are compared as text, not as parsed JSON, so key order and the absence of spaces are
// pinned as well.
TEST(RecognizePlyRequestWrite, GoldenBodies) {
  RecognizePlyRequest req;
  req.image_base64 = "iVBORw0KGgo=";
  req.mime_type = "image/png";
  req.context.move_number = 12;
  req.context.side = Side::Black;
  req.context.fen = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
  req.context.legal_sans = {"e5", "Nf6"};
  req.context.notation = Notation::Dutch;
  req.context.reconsider = true;
  EXPECT_EQ(req.to_json(),
            R"({"image_base64":"iVBORw0KGgo=","mime_type":"image/png","context":{"move_number":12,"side":"black",)"
            R"("fen":"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1","legal_sans":["e5","Nf6"],)"
            R"("notation":"dutch","reconsider":true}})");

  RecognizePlyRequest odd;
  odd.image_base64 = "";
  // The length counts bytes: six printable characters, five with short escapes, three control
  // bytes and the two bytes of one UTF-8 letter make 16.
  odd.mime_type = std::string("a\"b\\c/\n\r\t\b\f\x01\x1f\x7f\xC3\xA9", 16);
  odd.context.move_number = 4294967295u;
  odd.context.side = Side::White;
  odd.context.notation = Notation::English;
  const std::string body = odd.to_json();
  EXPECT_EQ(body, "{\"image_base64\":\"\",\"mime_type\":\"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\xC3\xA9\","
                  "\"context\":{\"move_number\":4294967295,\"side\":\"white\",\"fen\":\"\",\"legal_sans\":[],"
                  "\"notation\":\"english\",\"reconsider\":false}}");
  // What we write, a JSON reader reads back unchanged.
  const auto back = nlohmann::json::parse(body);
  EXPECT_EQ(back["mime_type"].get<std::string>(), odd.mime_type);
}

// Keeps the order of the cells, so comparing the result also checks sorting. It uses EXPECT
// because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<std::tuple<uint32_t, Side, std::vector<std::string>>> summary(const std::vector<CellReading>& cells) {
  std::vector<std::tuple<uint32_t, Side, std::vector<std::string>>> out;
  for (const CellReading& c : cells) {
    std::vector<std::string> sans;
    for (const Candidate& k : c.candidates) {
      // Rows carry no confidence of their own, so each reading must get exactly 1.
      EXPECT_EQ(k.confidence, 1.0f);
      sans.push_back(k.san);
    }
    EXPECT_FALSE(c.needs_reread);
    out.emplace_back(c.move_number, c.side, sans);
  }
  return out;
}

TEST(ToCells, OrdersMergesAndTrims) {
  using S = std::vector<std::string>;
  constexpr Side W = Side::White, B = Side::Black;
  struct Case {
    const char* name;
    std::vector<RowReading> rows;
    // An empty list means a cell without a reading; a list holding "" means a cell read as empty
    // text.
    std::vector<std::tuple<uint32_t, Side, S>> cells;
  };
  // In the stable case the first row 2 gives Black "x" and leaves White open; the later row 2
  // fills White with "y", and its "z" is dropped because Black is taken. A side without a reading
  // still gets a cell when a later reading follows, as Black's does in move 0, but cells after the
  // last reading are cut.
  const Case cases[] = {
      {"sorted by move number", {row(2, "Nf3", "Nc6"), row(1, "e4", "e5"), row(3, "Bb5", "a6")},
       {{1, W, {"e4"}}, {1, B, {"e5"}}, {2, W, {"Nf3"}}, {2, B, {"Nc6"}}, {3, W, {"Bb5"}}, {3, B, {"a6"}}}},
      {"equal numbers merge, first reading per side wins", {row(5, "d4", {}), row(5, "e4", "e5")},
       {{5, W, {"d4"}}, {5, B, {"e5"}}}},
      {"stable among equal numbers", {row(2, {}, "x"), row(1, "e4", {}), row(2, "y", "z")},
       {{1, W, {"e4"}}, {1, B, {}}, {2, W, {"y"}}, {2, B, {"x"}}}},
      {"a gap leaves no trace", {row(1, "e4", "e5"), row(2, "Nf3", "Nc6"), row(4, "Bc4", "Bc5")},
       {{1, W, {"e4"}}, {1, B, {"e5"}}, {2, W, {"Nf3"}}, {2, B, {"Nc6"}}, {4, W, {"Bc4"}}, {4, B, {"Bc5"}}}},
      {"empty text is a reading, absent is none", {row(1, "", {}), row(2, {}, "e5")},
       {{1, W, {""}}, {1, B, {}}, {2, W, {}}, {2, B, {"e5"}}}},
      {"ends with the last reading", {row(1, "e4", "e5"), row(2, "Nf3", {})},
       {{1, W, {"e4"}}, {1, B, {"e5"}}, {2, W, {"Nf3"}}}},
      {"empty trailing rows vanish", {row(1, "e4", "e5"), row(2, {}, {}), row(3, {}, {})},
       {{1, W, {"e4"}}, {1, B, {"e5"}}}},
      {"texts kept exactly", {row(1, "  Pf3 !?", "\t")}, {{1, W, {"  Pf3 !?"}}, {1, B, {"\t"}}}},
      {"move number 0 sorts first", {row(1, "e4", {}), row(0, "x", {})},
       {{0, W, {"x"}}, {0, B, {}}, {1, W, {"e4"}}}},
      {"no readings at all", {row(1, {}, {}), row(2, {}, {})}, {}},
      {"no rows", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply gets its own copy of the rows, leaving the table's as the reference for the last
    // check.
    RecognizeResponse reply{c.rows};
    EXPECT_EQ(summary(reply.to_cells()), c.cells);
    EXPECT_EQ(reply.rows, c.rows);  // the reply is not consumed
  }
}

}  // namespace
}  // namespace recognize
