/*
 * Pins the exact JSON text of query results, so key order, escaping and empty fields all count.
 */
#include "core/search_result.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace core {
namespace {

TEST(SearchResultJson, EmptyResult) { EXPECT_EQ(to_json(QueryResult{}).dump(), R"({"hits":[],"total":0})"); }

TEST(SearchResultJson, MembersInAscendingOrder) {
  // The quote inside the name must come out escaped, and a rating of 0 is still written as a
  // number.
  QueryResult r{7, {Hit{42, 12, GameMeta{"Wh\"ite", "Black", "", "", "2024.??.??", "1", "1-0", "B01", "", 0, 2500}}}};
  EXPECT_EQ(to_json(r).dump(),
            R"({"hits":[{"game_id":42,"meta":{"black":"Black","black_elo":2500,"date":"2024.??.??",)"
            R"("eco":"B01","event":"","opening":"","result":"1-0","round":"1","site":"","white":"Wh\"ite",)"
            R"("white_elo":0},"ply":12}],"total":7})");
}

}  // namespace
}  // namespace core
