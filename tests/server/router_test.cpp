// The router frame: path and query parsing, matching by method, segment
// count and words, placeholders and their parse failures, the unknown-route
// failure, and answers whose object keys come out in ascending byte order.
// The program's table is reached through dispatch; placeholders and routes
// written as plain functions are tried on a table of the test's own.
#include <string>

#include <gtest/gtest.h>

#include "server/fields.h"
#include "server/router.h"
#include "server_fixture.h"

namespace server {
namespace {

using testing::json;
using testing::StateFixture;

// The path is cut at its slashes after the leading ones are dropped. Empty segments further on
// count, so they change the segment count by which routes are matched.
TEST(Router, LeadingSlashesAreDroppedButATrailingOneIsASegment) {
  StateFixture s;
  // No import runs in this fixture, so the answer stays the same and can serve as the reference
  // for the other spellings.
  const json idle = s.ok("GET", "/api/import/progress");
  EXPECT_EQ(s.ok("GET", "api/import/progress"), idle);
  EXPECT_EQ(s.ok("GET", "///api/import/progress"), idle);
  EXPECT_EQ(s.ok("GET", "/api/import/progress?"), idle);
  EXPECT_EQ(s.ok("GET", "/api/import/progress?x=1&&y"), idle);
  // Four segments, "api", "import", "progress" and an empty one, where the route has three. The
  // doubled slash in the next request likewise adds an empty segment, after "api".
  EXPECT_EQ(s.failure("GET", "/api/import/progress/"), "onbekend endpoint: GET /api/import/progress/");
  EXPECT_EQ(s.failure("GET", "/api//import/progress"), "onbekend endpoint: GET /api//import/progress");
}

TEST(Router, UnknownRequestsNameTheMethodAndPathAsSent) {
  StateFixture s;
  // Method and words are compared with their case. The message repeats the path with its leading
  // slashes but without the query, so "secret=1" does not end up in it. An empty path leaves the
  // message ending in a space.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"get", "/api/import/progress", "onbekend endpoint: get /api/import/progress"},
      {"PUT", "/api/import/progress", "onbekend endpoint: PUT /api/import/progress"},
      {"POST", "/api/import/progress", "onbekend endpoint: POST /api/import/progress"},
      {"GET", "/api/import/cancel", "onbekend endpoint: GET /api/import/cancel"},
      {"GET", "/API/import/progress", "onbekend endpoint: GET /API/import/progress"},
      {"GET", "/api/Import/progress", "onbekend endpoint: GET /api/Import/progress"},
      {"GET", "/api", "onbekend endpoint: GET /api"},
      {"GET", "", "onbekend endpoint: GET "},
      {"GET", "//x/import/progress?a=b", "onbekend endpoint: GET //x/import/progress"},
      {"POST", "/api/nope?secret=1", "onbekend endpoint: POST /api/nope"},
  };
  for (auto [method, path, message] : cases) EXPECT_EQ(s.failure(method, path), message);
}

TEST(Router, AnswerObjectsListTheirKeysInAscendingByteOrder) {
  StateFixture s;
  EXPECT_EQ(s.ok("GET", "/api/import/progress").dump(),
            R"({"dl_total":0,"done":false,"downloaded":0,"error":null,"parsed":0,"phase":"idle","result":null,)"
            R"("running":false,"total":0})");
}

// A table of the test's own: each route answers with what it was handed
// and whether it ran on one of the runtime's workers.
json echo_value(const RouteCall& call) {
  // Starts as an object, because a default json is null and a call without a query would then
  // answer null instead of {}.
  json query = json::object();
  for (const auto& [k, v] : call.query) query[k] = v;
  // A missing body is written as the text "absent" to tell it apart from a body that is JSON null.
  // on_worker is true if a runtime is current on the thread that evaluates this.
  return json{{"path", std::string(call.path)},
              {"texts", call.texts},
              {"numbers", call.numbers},
              {"query", query},
              {"body", call.body ? *call.body : json("absent")},
              {"on_worker", runtime::Runtime::current() != nullptr}};
}

// The coroutine keeps a reference to the call, so the RouteCall must live until the task has
// finished.
runtime::Task<RouteResult> echo(const RouteCall& call) { co_return echo_value(call); }

// The same as a plain function; the text "fail" makes it fail.
RouteResult echo_now(const RouteCall& call) {
  // The check for an empty list comes first, because a route without a text placeholder, such as
  // /api/gamex, hands over no texts.
  if (!call.texts.empty() && call.texts[0] == "fail") return text_failure("mislukt");
  return echo_value(call);
}

// Mixes coroutines and plain functions in one table. {id:u32} fills numbers and {name} fills
// texts. "games" and "gamex" have the same length, so a lookup by length alone could not tell them
// apart.
const Route kTestRoutes[] = {
    {"GET", "/api/game/{id:u32}", echo},
    {"POST", "/api/game/{id:u32}/meta", echo},
    {"GET", "/api/books/{name}/chapter/{n:u32}", echo},
    {"POST", "/api/books/{name}/delete", echo_now},
    {"GET", "/api/games", echo},
    {"GET", "/api/gamex", echo_now},
};

// Sends requests through an index over the small table above, with the fixture's runtime and
// state. The program's own routes cannot be reached through send().
struct TestRouter : StateFixture {
  RouteIndex index{kTestRoutes};
  // The answer as a value, or the failure's text.
  Result<json> send(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
    // block_on waits for the answer, so the method and path strings outlive the dispatch that
    // refers to them. The body is moved and cannot be used afterwards.
    auto answer = rt.block_on(index.dispatch(state, method, path, std::move(body)));
    if (!answer) return base::fail(std::move(answer).error());
    return answer->value();
  }
};

// A route is chosen by its segments before the placeholder is parsed. A bad number therefore gives
// the parser's message and not "onbekend endpoint".
TEST(Router, NumberPlaceholdersFailWithTheParsersMessage) {
  TestRouter r;
  // The trailing slash in the first row leaves an empty segment, which still fills the
  // placeholder. %37 would decode to 7, but number placeholders are read undecoded. 4294967296 is
  // one more than a u32 holds. In the last row the overflow is reached before the x, so it is the
  // one reported.
  const std::pair<const char*, const char*> failures[] = {
      {"/api/game/", "cannot parse integer from empty string"},
      {"/api/game/7a", "invalid digit found in string"},
      {"/api/game/-1", "invalid digit found in string"},
      {"/api/game/+", "invalid digit found in string"},
      {"/api/game/%37", "invalid digit found in string"},
      {"/api/game/4294967296", "number too large to fit in target type"},
      {"/api/game/99999999999x", "number too large to fit in target type"},
  };
  for (auto [path, message] : failures) {
    auto answer = r.send("GET", path);
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_EQ(answer.error(), message) << path;
  }
  // One leading plus and leading zeros are accepted, up to the largest u32.
  const std::pair<const char*, uint32_t> numbers[] = {
      {"/api/game/+7", 7}, {"/api/game/007", 7}, {"/api/game/4294967295", 4294967295u}};
  for (auto [path, n] : numbers) {
    auto answer = r.send("GET", path);
    ASSERT_TRUE(answer.has_value()) << path << ": " << answer.error();
    EXPECT_EQ((*answer)["numbers"], json::array({n})) << path;
  }
  // The handler gets the path with the query cut off, and the body unchanged.
  auto meta = r.send("POST", "/api/game/12/meta?x=1", json{{"white", "A"}});
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)["path"], "/api/game/12/meta");
  EXPECT_EQ((*meta)["body"], json({{"white", "A"}}));
  // The path is known for POST alone. A wrong method is answered like an unknown path.
  EXPECT_EQ(r.send("GET", "/api/game/12/meta").error(), "onbekend endpoint: GET /api/game/12/meta");
}

TEST(Router, TextPlaceholdersArePercentDecodedAndMayBeEmpty) {
  TestRouter r;
  // %C3%B6 are the two UTF-8 bytes of ö, so decoding has to join bytes before it reads characters.
  auto answer = r.send("GET", "/api/books/Schaak%20b%C3%B6ek/chapter/3");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["texts"], json::array({"Schaak böek"}));
  EXPECT_EQ((*answer)["numbers"], json::array({3}));
  // "+" is a plus in a path; a broken escape stays as it is; bad UTF-8 is replaced.
  answer = r.send("POST", "/api/books/a+b%zz%FF/delete");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // "%zz" is no escape and is kept. %FF gives a lone byte that is not valid UTF-8 and becomes
  // U+FFFD, the bytes EF BF BD.
  EXPECT_EQ((*answer)["texts"], json::array({"a+b%zz\xEF\xBF\xBD"}));
  // The empty segment between the slashes counts, so the route still matches and its handler must
  // expect an empty name.
  answer = r.send("POST", "/api/books//delete");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["texts"], json::array({""}));
  EXPECT_EQ((*answer)["body"], "absent");
}

TEST(Router, QueryStringsAreDecodedAsAForm) {
  TestRouter r;
  // Of two values for one key the last wins. A plus is a space here, unlike in a path. "lone" gets
  // an empty value, "=x" an empty key, and the empty piece in "&&" is skipped. The first "?" ends
  // the path and the first "=" ends a key; later ones belong to the value, as in "1?2" and "a=b".
  auto answer = r.send("GET", "/api/games?player=a&player=b&name=J+van%20D%C3%A9&lone&=x&&broken=%E9&q=1?2&e=a=b");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["path"], "/api/games");
  EXPECT_EQ((*answer)["query"], json({{"player", "b"},
                                      {"name", "J van Dé"},
                                      {"lone", ""},
                                      {"", "x"},
                                      {"broken", "\xEF\xBF\xBD"},
                                      {"q", "1?2"},
                                      {"e", "a=b"}}));
  // Routes whose second words have the same length are told apart by text.
  answer = r.send("GET", "/api/gamex");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["path"], "/api/gamex");
}

TEST(Router, PlainFunctionRoutesAnswerOnTheWorkerLikeCoroutines) {
  TestRouter r;
  // The first route is a coroutine and the other two are plain functions. Handlers of both kinds
  // may count on a current runtime.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/game/5"}, {"POST", "/api/books/x/delete"}, {"GET", "/api/gamex"}};
  for (auto [method, path] : routes) {
    auto answer = r.send(method, path);
    ASSERT_TRUE(answer.has_value()) << path << ": " << answer.error();
    EXPECT_EQ((*answer)["on_worker"], true) << path;
  }
  // The handler's own failure comes out of dispatch as the error text, in the same form as the
  // router's failures.
  auto failed = r.send("POST", "/api/books/fail/delete");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "mislukt");
}

// A required text must be a string under that key in an object. An empty string counts as present.
TEST(Fields, BodyTexts) {
  const std::optional<json> body = json{{"name", " Anand "}, {"n", 5}, {"nul", nullptr}, {"empty", ""}};
  EXPECT_EQ(required_body_str(body, "name").value(), " Anand ");  // never trimmed
  EXPECT_EQ(required_body_str(body, "empty").value(), "");
  // No body, a body that is no object, a value of another type, null and a missing key all give
  // the same message. The optional variant answers each of them with nothing.
  const std::pair<std::optional<json>, const char*> missing[] = {
      {std::nullopt, "name"}, {json::array({"name"}), "name"}, {json("name"), "name"},
      {body, "n"},            {body, "nul"},                   {body, "missing"},
  };
  for (const auto& [b, field] : missing) {
    auto r = required_body_str(b, field);
    ASSERT_FALSE(r.has_value()) << field;
    EXPECT_EQ(r.error(), std::string("veld ontbreekt: ") + field);
    EXPECT_FALSE(optional_body_str(b, field).has_value()) << field;
  }
  EXPECT_EQ(object_str_or_empty(json{{"a", "x"}, {"b", 1}}, "a"), "x");
  // A value that is no string gives the same empty text as a body that is no object, so the caller
  // cannot tell the two apart.
  EXPECT_EQ(object_str_or_empty(json{{"a", "x"}, {"b", 1}}, "b"), "");
  EXPECT_EQ(object_str_or_empty(json("a"), "a"), "");
  EXPECT_EQ(body_create_str(json{{"create", "1"}}), std::optional<std::string>("1"));
  // The flag counts only as text: true is ignored.
  EXPECT_EQ(body_create_str(json{{"create", true}}), std::nullopt);
}

TEST(Fields, BodyNumbersCountOnlyAsNonNegativeIntegers) {
  // Parsed from text because the JSON library decides the number's type: 2.0 becomes a float, and
  // so does 18446744073709551616, which is one more than 64 bits hold. Neither counts as an
  // integer, while 18446744073709551615 still fits.
  const json body = json::parse(R"({"a": 5, "b": "5", "c": -1, "d": 2.5, "e": 2.0, "f": 18446744073709551615,
                                    "g": 18446744073709551616, "h": 70000, "i": null, "j": 0})");
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"a", 5},           {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt},
      {"e", std::nullopt}, {"f", UINT64_MAX},  {"g", std::nullopt}, {"h", 70000},
      {"i", std::nullopt}, {"j", 0},           {"z", std::nullopt},
  };
  for (auto [field, expected] : cases) EXPECT_EQ(body_field_u64(body, field), expected) << field;
  // The fallback also replaces a value of the wrong type: "5" is text, so the answer is 2.
  EXPECT_EQ(body_u64_or(body, "b", 2), 2u);
  EXPECT_EQ(body_u64_or(body, "a", 2), 5u);
  EXPECT_EQ(body_u64_or(std::nullopt, "a", 2), 2u);
  EXPECT_EQ(body_u64_or(json::array({1}), "a", 2), 2u);
}

// The target type sets the range. A value outside it gives nothing, so it is not cut down or
// wrapped: 256 does not become 0 in eight bits.
TEST(Fields, QueryNumbersFitTheirWidth) {
  // A plus sign must be sent as %2B to reach the parser. In "sp=+5" it decodes to a space, and
  // spaces around a number are refused.
  const QueryMap q = parse_query(
      "u8=255&u8x=256&u16=65535&u16x=65536&i=-2147483648&ix=-2147483649&ip=%2B2147483647&iz=-0"
      "&neg=-1&plus=%2B&empty=&sp=+5&sp2=5+&big=18446744073709551615&bigx=18446744073709551616&hex=0x1");
  EXPECT_EQ(query_number<uint8_t>(q, "u8"), 255);
  EXPECT_EQ(query_number<uint8_t>(q, "u8x"), std::nullopt);
  EXPECT_EQ(query_number<uint16_t>(q, "u16"), 65535);
  EXPECT_EQ(query_number<uint16_t>(q, "u16x"), std::nullopt);
  EXPECT_EQ(query_number<int32_t>(q, "i"), INT32_MIN);
  EXPECT_EQ(query_number<int32_t>(q, "ix"), std::nullopt);
  EXPECT_EQ(query_number<int32_t>(q, "ip"), INT32_MAX);
  EXPECT_EQ(query_number<int32_t>(q, "iz"), 0);
  // -1 is refused for an unsigned type, where wrapping would have made it 4294967295. The same
  // text is valid for the signed type on the next line.
  EXPECT_EQ(query_number<uint32_t>(q, "neg"), std::nullopt);
  EXPECT_EQ(query_number<int32_t>(q, "neg"), -1);
  for (const char* key : {"plus", "empty", "sp", "sp2", "hex", "missing"}) {
    EXPECT_EQ(query_number<uint32_t>(q, key), std::nullopt) << key;
  }
  // Expects a size_t of 64 bits.
  EXPECT_EQ(query_number<size_t>(q, "big"), SIZE_MAX);
  EXPECT_EQ(query_number<size_t>(q, "bigx"), std::nullopt);
}

TEST(Fields, QueryCharactersAndLists) {
  const QueryMap q = parse_query("side=%C3%A9x&none=&themes=+fork+,,pin+,+");
  // %C3%A9 are two bytes but one character. The first code point is returned, and the x after it
  // is ignored.
  EXPECT_EQ(query_first_char(q, "side"), std::optional<char32_t>(U'é'));
  EXPECT_EQ(query_first_char(q, "none"), std::nullopt);
  EXPECT_EQ(query_first_char(q, "missing"), std::nullopt);
  // The value decodes to " fork ,,pin , ". Entries are trimmed first and dropped if nothing is
  // left, so the last one, a single space, disappears too.
  EXPECT_EQ(comma_list(q.at("themes")), (std::vector<std::string>{"fork", "pin"}));
  EXPECT_EQ(comma_list(""), std::vector<std::string>{});
  // Elements that are no text are skipped without a failure, and the inner list is not searched.
  EXPECT_EQ(json_text_list(json::parse(R"([1, "a", null, "b", ["c"]])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_text_list(json{{"a", "b"}}), std::vector<std::string>{});
}

TEST(Fields, OptionalDatabaseByName) {
  StateFixture s;
  // The manager's create() does not make the new database active, unlike the create route. That is
  // why "chess" is still the active one below. The guard is a temporary and is released before the
  // lookups.
  ASSERT_TRUE(s.state->dbs.lock()->create("c").has_value());
  EXPECT_EQ(optional_db_by_name(*s.state, std::nullopt), nullptr);
  // An unknown name and a name that is no valid one both give null, not a failure.
  EXPECT_EQ(optional_db_by_name(*s.state, "nergens"), nullptr);
  EXPECT_EQ(optional_db_by_name(*s.state, "../chess"), nullptr);
  EXPECT_EQ(optional_db_by_name(*s.state, "chess"), s.state->db());
  auto c = optional_db_by_name(*s.state, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, s.state->db());
}

}  // namespace
}  // namespace server
