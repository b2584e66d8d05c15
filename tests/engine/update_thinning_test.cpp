// The thinning rule of live analysis on a clock of the test's own: which
// lists go out at once, which are held back, and when the held one goes.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/update_thinning.h"

namespace {

using engine::Eval;
using engine::Lines;
using engine::UpdateThinning;
using namespace std::chrono_literals;

// A list of lines, each given as (line number, depth, score); the score
// names the update.
Lines lines(std::initializer_list<std::tuple<uint8_t, uint8_t, int32_t>> given) {
  Lines out;
  for (const auto& [multipv, depth, cp] : given) {
    Eval e;
    e.multipv = multipv;
    e.depth = depth;
    e.cp = cp;
    out.push_back(e);
  }
  return out;
}

// Each message as the scores of its lines.
using Sent = std::vector<std::vector<int32_t>>;

Sent scores(const std::vector<Lines>& messages) {
  Sent out;
  for (const Lines& m : messages) {
    std::vector<int32_t> s;
    for (const Eval& e : m) s.push_back(*e.cp);
    out.push_back(s);
  }
  return out;
}

// One step: at `ms`, a list offered, or (without one) a look whether the
// held list has fallen due; then what goes out.
struct Step {
  int ms;
  std::optional<Lines> offer;
  Sent sent;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(UpdateThinning, SendsAtMostOneUpdatePerLinePer100MsButEveryDepthsLast) {
  const std::vector<Case> cases = {
      {"a burst within 100 ms gives one message, the newest, when the window ends",
       {{0, lines({{1, 5, 1}}), {{1}}},
        {10, lines({{1, 5, 2}}), {}},
        {50, lines({{1, 5, 3}}), {}},
        {99, lines({{1, 5, 4}}), {}},
        {99, std::nullopt, {}},
        {100, std::nullopt, {{4}}},
        {300, std::nullopt, {}}}},
      {"the held list goes out when its window ends with no newer list after it",
       {{0, lines({{1, 5, 1}}), {{1}}}, {30, lines({{1, 5, 2}}), {}}, {5000, std::nullopt, {{2}}}}},
      {"a window opens anew with the first list after it",
       {{0, lines({{1, 5, 1}}), {{1}}},
        {150, lines({{1, 5, 2}}), {{2}}},
        {200, lines({{1, 5, 3}}), {}},
        {249, std::nullopt, {}},
        {250, std::nullopt, {{3}}},
        {300, lines({{1, 5, 4}}), {}},
        {350, std::nullopt, {{4}}}}},
      {"the last update of each depth goes out as the next depth arrives",
       {{0, lines({{1, 5, 1}}), {{1}}},
        {10, lines({{1, 5, 2}}), {}},
        {20, lines({{1, 6, 3}}), {{2}}},
        {30, lines({{1, 6, 4}}), {}},
        {40, lines({{1, 8, 5}}), {{4}}},
        {100, std::nullopt, {{5}}}}},
      {"a held list that goes out opens a window of its own",
       {{0, lines({{1, 5, 1}}), {{1}}}, {10, lines({{1, 6, 2}}), {}}, {100, std::nullopt, {{2}}},
        {110, lines({{1, 7, 3}}), {}}, {200, std::nullopt, {{3}}}}},
      {"with several lines, each line's depth counts for itself",
       {{0, lines({{1, 5, 10}, {2, 5, 20}}), {{10, 20}}},
        {10, lines({{1, 6, 11}, {2, 5, 20}}), {}},
        {20, lines({{1, 6, 11}, {2, 5, 21}}), {}},
        // Line 2 reaches depth 6: its last update at depth 5 goes out.
        {30, lines({{1, 6, 11}, {2, 6, 22}}), {{11, 21}}},
        // Line 1 reaches depth 7: its update at depth 6 went out above.
        {40, lines({{1, 7, 12}, {2, 6, 22}}), {}},
        {100, std::nullopt, {{12, 22}}}}},
      {"an engine that swings between two depths ends each depth once at most",
       {{0, lines({{1, 1, 1}}), {{1}}},
        {10, lines({{1, 2, 2}}), {}},
        {20, lines({{1, 1, 3}}), {}},
        {30, lines({{1, 2, 4}}), {{3}}},
        {40, lines({{1, 1, 5}}), {}},
        {50, lines({{1, 2, 6}}), {}},
        {60, lines({{1, 1, 7}}), {}},
        {70, lines({{1, 2, 8}}), {}},
        {100, std::nullopt, {{8}}}}},
      {"a depth that ends after the window has ended goes out before the newer list",
       {{0, lines({{1, 5, 1}}), {{1}}}, {50, lines({{1, 5, 2}}), {}}, {180, lines({{1, 6, 3}}), {{2}, {3}}},
        {200, std::nullopt, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateThinning thinning;
    const auto t0 = UpdateThinning::Clock::time_point{} + 1h;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.ms);
      const auto now = t0 + std::chrono::milliseconds(step.ms);
      std::vector<Lines> out;
      if (step.offer) {
        out = thinning.offer(*step.offer, now);
      } else if (auto due = thinning.take_due(now)) {
        out.push_back(*due);
      }
      EXPECT_EQ(scores(out), step.sent);
    }
  }
}

TEST(UpdateThinning, TheHeldListIsDueAtTheEndOfItsWindowAndCanBeTakenEarlier) {
  UpdateThinning thinning;
  const auto t0 = UpdateThinning::Clock::time_point{} + 1h;
  EXPECT_EQ(thinning.due(), std::nullopt);
  EXPECT_EQ(thinning.take_held(), std::nullopt);
  EXPECT_EQ(scores(thinning.offer(lines({{1, 5, 1}}), t0)), Sent{{1}});
  EXPECT_EQ(thinning.due(), std::nullopt);  // nothing held
  EXPECT_TRUE(thinning.offer(lines({{1, 5, 2}}), t0 + 40ms).empty());
  EXPECT_EQ(thinning.due(), t0 + 100ms);
  // The engine's output ended: the held list goes out at once.
  auto held = thinning.take_held();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(scores({*held}), Sent{{2}});
  EXPECT_EQ(thinning.due(), std::nullopt);
  EXPECT_EQ(thinning.take_due(t0 + 1s), std::nullopt);
}

}  // namespace
