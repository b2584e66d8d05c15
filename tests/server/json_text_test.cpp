// The game list and the position search write their answers as text; the
// page must receive the very bytes that the JSON values they used to build
// give when written out. Each test builds the value the old way, field by
// field through nlohmann::json, as the reference.
#include "server/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/search_result.h"
#include "server/answer.h"

namespace server {
namespace {

using nlohmann::json;

std::string page_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Texts that a header may hold: plain, empty, longer than a short string,
// the two characters JSON escapes, control bytes with and without short
// escapes, DEL, non-ASCII of two to four bytes, and broken UTF-8 of every
// kind (a stray byte, a cut sequence, an overlong form, a surrogate, a
// code point past U+10FFFF).
const std::vector<std::string> kTexts = {
    "Carlsen, Magnus",
    "",
    "World Championship Match, game 12 of 14",
    "say \"hi\" \\ back",
    "tab\there\nnew line\r\x01\x1f\b\f",
    "del \x7f",
    "caf\xc3\xa9 \xe2\x99\x9e \xf0\x9f\x98\x80",
    "bad \xff byte",
    "cut \xc3",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80 here",
    "too high \xf4\x90\x80\x80",
    "?",
};

core::GameMeta meta_with(std::size_t i) {
  auto at = [&](std::size_t k) { return kTexts[(i + k) % kTexts.size()]; };
  core::GameMeta m;
  m.white = at(0);
  m.black = at(1);
  m.event = at(2);
  m.site = at(3);
  m.date = at(4);
  m.round = at(5);
  m.result = at(6);
  m.eco = at(7);
  m.opening = at(8);
  m.white_elo = static_cast<uint16_t>(i * 997);
  m.black_elo = i % 2 ? std::numeric_limits<uint16_t>::max() : 0;
  return m;
}

// The list row as the route built it before it wrote text.
json reference_row(const store::GameListItem& item) {
  const core::GameMeta& m = item.meta;
  return json{{"belo", m.black_elo}, {"black", m.black},     {"date", m.date},         {"eco", m.eco},
              {"event", m.event},    {"id", item.id},        {"opening", m.opening},   {"result", m.result},
              {"welo", m.white_elo}, {"white", m.white}};
}

TEST(JsonTextTest, GameListTextIsTheBuiltValueWrittenOut) {
  std::vector<store::GameListItem> items;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const uint32_t id = i == 0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(i);
    items.push_back({id, meta_with(i)});
  }
  json rows = json::array();
  for (const auto& item : items) rows.push_back(reference_row(item));
  EXPECT_EQ(game_list_text(items), page_text(json{{"games", rows}}));
  // Each row on its own too, so that a difference names its texts.
  for (const auto& item : items) {
    EXPECT_EQ(game_list_text({item}), page_text(json{{"games", json::array({reference_row(item)})}}))
        << item.meta.white << " / " << item.meta.black;
  }
  EXPECT_EQ(game_list_text({}), R"({"games":[]})");
}

// Texts are looked at several bytes at a time: a byte that needs an
// escape or a replacement must be seen wherever it falls in a text of any
// length, and the bytes on either side of the plain range must not be
// taken for it.
TEST(JsonTextTest, EveryByteNeedingCareIsSeenAtEveryPlace) {
  const char kBytes[] = {'"', '\\', '\x00', '\x1f', '\x20', '\x21', '\x7e', '\x7f', '\x80', '\xc3', '\xff', '[', ']'};
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char b : kBytes) {
        std::string value(length, 'a');
        value[at] = b;
        store::GameListItem item{7, {}};
        item.meta.white = value;
        json rows = json::array({reference_row(item)});
        ASSERT_EQ(game_list_text({item}), page_text(json{{"games", rows}}))
            << "length " << length << ", byte " << static_cast<int>(static_cast<unsigned char>(b)) << " at " << at;
      }
    }
  }
  // Rows far longer than the room made for a typical one.
  std::vector<store::GameListItem> long_rows;
  json rows = json::array();
  for (uint32_t i = 0; i < 3; ++i) {
    store::GameListItem item{i, meta_with(i)};
    item.meta.event = std::string(5000 + i, 'e');
    item.meta.opening = std::string(3000, '\x01');
    long_rows.push_back(item);
    rows.push_back(reference_row(item));
  }
  EXPECT_EQ(game_list_text(long_rows), page_text(json{{"games", rows}}));
}

TEST(JsonTextTest, QueryResultTextIsItsJsonFormWrittenOut) {
  core::QueryResult result;
  result.total = std::numeric_limits<uint64_t>::max();
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    result.hits.push_back({static_cast<uint32_t>(i * 1000003), static_cast<uint16_t>(i == 3 ? 65535 : i), meta_with(i)});
  }
  EXPECT_EQ(query_result_text(result), page_text(core::to_json(result)));
  EXPECT_EQ(query_result_text(core::QueryResult{}), page_text(core::to_json(core::QueryResult{})));
  EXPECT_EQ(query_result_text(core::QueryResult{}), R"({"hits":[],"total":0})");
}

// An answer carries either kind; both reach the page as the same text and
// read back as the same value.
TEST(JsonTextTest, AnswersOfEitherKindGiveTheSameTextAndValue) {
  const json value = {{"b", "caf\xc3\xa9 \xff"}, {"a", {1, 2.5, nullptr, true}}};
  const Answer built(value);
  const Answer written = Answer::from_text(page_text(value));
  EXPECT_FALSE(built.is_text());
  EXPECT_TRUE(written.is_text());
  EXPECT_EQ(built.dump(), written.dump());
  EXPECT_EQ(built.dump(), "{\"a\":[1,2.5,null,true],\"b\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");
  EXPECT_EQ(written.value(), json::parse(built.dump()));

  const Answer copy = written;
  EXPECT_EQ(copy.dump(), written.dump());
  EXPECT_EQ(Answer().dump(), "null");
  EXPECT_EQ(Answer().value(), nullptr);
}

}  // namespace
}  // namespace server
