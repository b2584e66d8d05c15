/*
 * Calls the readers of the scan and list queries and the JSON builders of the routes directly,
 * with no database or server. The query tests hand a QueryMap to a reader and compare the whole
 * struct it returns with a default one in which only the expected fields were changed. Both
 * readers leave a field at its default when its text can't be read, but the filter reader can also
 * fail, which an unknown verdict shows. The JSON test compares dumped text, so key names, nulls
 * and empty lists are all fixed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/sacrifice_json.h"
#include "server/sacrifice_query.h"

namespace server {
namespace {

using store::SacFilter;
using store::SacHitView;
using store::SacList;
using store::SacScanConfig;
using store::SacThresholds;
using store::SacVerdict;

TEST(ScanQuery, KeysAndDefaults) {
  auto config = [](QueryMap q) { return sac_scan_config_from_query(q); };
  // The defaults are checked twice: the literal values here catch a changed default, and the
  // comparison with SacScanConfig{} below covers the fields that have no line of their own.
  const SacScanConfig defaults = config({});
  EXPECT_EQ(defaults.thresholds, (SacThresholds{SacThresholds::General{300}}));
  EXPECT_EQ(defaults.sustain_plies, 4u);
  EXPECT_EQ(defaults.already_down_cp, -150);
  EXPECT_FALSE(defaults.append);
  EXPECT_EQ(defaults.only_piece, std::nullopt);
  EXPECT_EQ(defaults.trade, std::nullopt);
  EXPECT_TRUE(defaults.trade_auto_floor);
  EXPECT_EQ(defaults, SacScanConfig{});

  struct Case {
    const char* name;
    QueryMap query;
    SacScanConfig expected;
  };
  // Starts from the defaults and applies one change, so each row states only what its query should
  // alter and every other field must stay as it was.
  auto with = [](auto set) {
    SacScanConfig c;
    set(c);
    return c;
  };
  // The floors row mixes four outcomes: pawn_cp is read as 90, minor_cp "x" falls back to 250,
  // rook_cp "-5" is accepted although negative, and the last floor, with no key here, keeps 300.
  // Its min_loss_cp is readable but has no effect in per-piece mode.
  const std::vector<Case> cases = {
      {"per_piece", {{"mode", "per_piece"}},
       with([](SacScanConfig& c) { c.thresholds.value = SacThresholds::PerPiece{}; })},
      {"per_piece floors; the general one ignored",
       {{"mode", "per_piece"}, {"pawn_cp", "90"}, {"minor_cp", "x"}, {"rook_cp", "-5"}, {"min_loss_cp", "1"}},
       with([](SacScanConfig& c) { c.thresholds.value = SacThresholds::PerPiece{90, 250, -5, 300}; })},
      {"mode in capitals is general", {{"mode", "PER_PIECE"}, {"pawn_cp", "90"}}, SacScanConfig{}},
      {"general floor", {{"min_loss_cp", "450"}},
       with([](SacScanConfig& c) { c.thresholds.value = SacThresholds::General{450}; })},
      {"unreadable numbers", {{"min_loss_cp", "abc"}, {"sustain_plies", "-1"}, {"already_down_cp", "1.5"}},
       SacScanConfig{}},
      {"numbers", {{"sustain_plies", "+6"}, {"already_down_cp", "-2000"}},
       with([](SacScanConfig& c) {
         // A leading plus is accepted. The "unreadable numbers" row above shows the other side:
         // "-1" leaves sustain_plies at 4, while already_down_cp does take negative values.
         c.sustain_plies = 6;
         c.already_down_cp = -2000;
       })},
      {"append only for 1", {{"append", "true"}}, SacScanConfig{}},
      {"append", {{"append", "1"}}, with([](SacScanConfig& c) { c.append = true; })},
      {"auto floor stays on", {{"trade_auto_floor", "false"}}, SacScanConfig{}},
      {"auto floor off", {{"trade_auto_floor", "0"}}, with([](SacScanConfig& c) { c.trade_auto_floor = false; })},
      {"piece q", {{"piece", "q"}}, with([](SacScanConfig& c) { c.only_piece = U'Q'; })},
      {"piece queen", {{"piece", "queen"}}, with([](SacScanConfig& c) { c.only_piece = U'Q'; })},
      {"piece kept as given", {{"piece", "\u00e9t"}}, with([](SacScanConfig& c) { c.only_piece = U'\u00e9'; })},
      {"empty piece", {{"piece", ""}}, SacScanConfig{}},
      {"trade", {{"trade", "T x L|P"}}, with([](SacScanConfig& c) { c.trade = "T x L|P"; })},
      {"empty trade", {{"trade", ""}}, SacScanConfig{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config(c.query), c.expected);
  }
}

TEST(FilterQuery, KeysAndDefaults) {
  auto filter = [](QueryMap q) { return sac_filter_from_query(q); };
  const auto none = filter({});
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SacFilter{});
  EXPECT_EQ(none->limit, 500u);

  struct Case {
    const char* name;
    QueryMap query;
    SacFilter expected;
  };
  auto with = [](auto set) {
    SacFilter f;
    set(f);
    return f;
  };
  // A limit of 0 means the default of 500, not an empty page, and 100000 passes without a cap. A
  // min_rating of 70000 is dropped rather than clamped.
  const std::vector<Case> cases = {
      {"limit 0", {{"limit", "0"}}, SacFilter{}},
      {"limit letters", {{"limit", "abc"}}, SacFilter{}},
      {"limit without bound", {{"limit", "+100000"}}, with([](SacFilter& f) { f.limit = 100000; })},
      {"negative offset", {{"offset", "-5"}}, SacFilter{}},
      {"offset", {{"offset", "40"}}, with([](SacFilter& f) { f.offset = 40; })},
      {"tagged_only true", {{"tagged_only", "true"}}, SacFilter{}},
      {"tagged_only 1", {{"tagged_only", "1"}}, with([](SacFilter& f) { f.tagged_only = true; })},
      {"rating out of range", {{"min_rating", "70000"}}, SacFilter{}},
      {"rating", {{"min_rating", "+1800"}}, with([](SacFilter& f) { f.min_rating = 1800; })},
      {"bounds",
       {{"eval_before_min", "-300"}, {"eval_before_max", "x"}, {"swing_min", "0"}, {"swing_max", "1 0"},
        {"material_min", "-900"}, {"material_max", "-100"}},
       with([](SacFilter& f) {
         // Each bound is read on its own: "x" and "1 0" leave eval_before_max and swing_max at
         // their defaults, while the lower bounds of the same pairs still apply.
         f.eval_before_min = -300;
         f.swing_min = 0;
         f.material_min = -900;
         f.material_max = -100;
       })},
      {"verdict in any case", {{"verdict", "Blunder"}}, with([](SacFilter& f) { f.verdict = SacVerdict::Blunder; })},
      {"empty texts", {{"verdict", ""}, {"opening", ""}, {"piece", ""}, {"kind", ""}, {"square", ""}, {"tag", ""},
                       {"trade", ""}},
       SacFilter{}},
      {"texts untrimmed",
       {{"opening", " Gambit"}, {"kind", "Licht"}, {"square", "H7"}, {"tag", "aan"}, {"trade", "TL"}},
       with([](SacFilter& f) {
         // Spaces and capitals are kept as typed. Ignoring letter case is left to the matching:
         // the route tests find g5 with "G5".
         f.opening = " Gambit";
         f.kind = "Licht";
         f.square = "H7";
         f.tag = "aan";
         f.trade = "TL";
       })},
      {"piece queen", {{"piece", "queen"}}, with([](SacFilter& f) { f.piece = U'Q'; })},
      {"piece other character", {{"piece", "*"}}, with([](SacFilter& f) { f.piece = U'*'; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = filter(c.query);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  // A bad verdict fails the whole query, even beside a valid limit, and the message quotes the
  // text as given.
  EXPECT_EQ(filter({{"verdict", "maybe"}, {"limit", "5"}}).error(),
            "verdict `maybe` must be one of pending/sacrifice/blunder/unclear");
}

TEST(SacrificeJson, AnswersOfTheRoutes) {
  // Fields left unset here show how missing values are answered: texts as "", ratings as 0,
  // evaluations and swing as null.
  SacHitView row;
  row.game_id = 12;
  row.ply = 31;
  row.san = "Bxh7+";
  row.material_delta_cp = -230;
  row.eval_before_cp = 40;
  row.verdict = SacVerdict::Unclear;
  row.piece = 'B';
  row.square = "h7";
  row.white = "Greco";
  row.white_elo = 2400;
  row.tags = {"Aanval"};
  // The total comes from the SacList and not from its rows, so one row can stand beside 7, as on a
  // page of a longer list. The JSON library sorts object keys by default, which keeps the dumped
  // text stable.
  EXPECT_EQ(sacrifice_list_json(SacList{{row}, 7}).dump(),
            R"({"hits":[{"black":"","black_elo":0,"eco":"","eval_after_cp":null,"eval_before_cp":40,)"
            R"("game_id":12,"material_delta_cp":-230,"min_elo":0,"opening":"","piece":"B","ply":31,"san":"Bxh7+",)"
            R"("square":"h7","swing_cp":null,"tags":["Aanval"],"verdict":"unclear","white":"Greco","white_elo":2400}],)"
            R"("total":7})");
  // An unknown piece is null, not an empty string, and a candidate without a judgement reads
  // "pending".
  EXPECT_EQ(to_json(SacHitView{}).at("piece"), nullptr);
  EXPECT_EQ(to_json(SacHitView{}).at("verdict"), "pending");

  EXPECT_EQ(offer_histogram_json({{"B", "h7", 3}, {"N", "f7", 1}}).dump(),
            R"({"combos":[{"count":3,"piece":"B","square":"h7"},{"count":1,"piece":"N","square":"f7"}]})");
  // An empty result still carries its key with an empty array, so a client can loop over it
  // without a check.
  EXPECT_EQ(offer_histogram_json({}).dump(), R"({"combos":[]})");
  EXPECT_EQ(tag_counts_json({{"Aanval", 2}}).dump(), R"({"tags":[{"count":2,"tag":"Aanval"}]})");
  EXPECT_EQ(tags_stored_json({}).dump(), R"({"ok":true,"tags":[]})");
  EXPECT_EQ(tags_stored_json({"Greek gift"}).dump(), R"({"ok":true,"tags":["Greek gift"]})");
  EXPECT_EQ(verdict_stored_json().dump(), R"({"ok":true})");
  EXPECT_EQ(scan_result_json(0).dump(), R"({"found":0})");
}

}  // namespace
}  // namespace server
