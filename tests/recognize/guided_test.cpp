// The guided mode's choices: the replay of the current readings, which ply
// is read again next, and how fresh readings merge with the first ones.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognize/guided.h"
#include "rules/fen.h"

namespace recognize::guided {
namespace {

// One cell per text, White first from move 1; each reading one candidate of
// confidence 1.0 as a whole-sheet reading gives it ("" reads as blank).
std::vector<CellReading> cells_of(const std::vector<std::string>& texts) {
  std::vector<CellReading> cells;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CellReading c;
    // Integer division pairs the texts into moves: indices 0 and 1 give move 1 for White and
    // Black, and index 2 starts move 2 with White.
    c.move_number = static_cast<uint32_t>(i / 2 + 1);
    c.side = i % 2 ? Side::Black : Side::White;
    // An empty text leaves the candidate list empty, so a blank cell has no candidate at all
    // rather than one with empty text.
    if (!texts[i].empty()) c.candidates.push_back({texts[i], 1.0f});
    cells.push_back(c);
  }
  return cells;
}

TEST(GuidedMerge, FreshFirstThenTheFirstReadingsNotYetThere) {
  struct Case {
    const char* what;
    std::vector<Candidate> fresh, first, merged;
  };
  const Case cases[] = {
      {"nothing fresh: the first ones", {}, {{"Pf3", 1.0f}}, {{"Pf3", 1.0f}}},
      {"a repeat keeps the server's place and confidence",
       {{"Pc3", 0.6f}, {"Pf3", 0.4f}},
       {{"Pf3", 1.0f}},
       {{"Pc3", 0.6f}, {"Pf3", 0.4f}}},
      {"repeats within the fresh list stay", {{"e4", 0.5f}, {"e4", 0.3f}}, {}, {{"e4", 0.5f}, {"e4", 0.3f}}},
      {"texts compare exactly", {{"pf3", 0.9f}}, {{"Pf3", 1.0f}}, {{"pf3", 0.9f}, {"Pf3", 1.0f}}},
      {"first ones appended in order, each once",
       {{"d4", 0.8f}},
       {{"e4", 1.0f}, {"d4", 0.2f}, {"e4", 0.1f}},
       {{"d4", 0.8f}, {"e4", 1.0f}}},
  };
  // Repeats are dropped only from the first readings, and against everything merged so far: in the
  // last case d4 0.2 falls to the fresh d4, and e4 0.1 to the e4 1.0 appended just before it.
  for (const Case& c : cases) EXPECT_EQ(merge_candidates(c.fresh, c.first), c.merged) << c.what;
}

TEST(GuidedAnalyze, ReplaysUpToTheFirstPlyWithoutAMove) {
  const LatticePlan all = analyze(cells_of({"e4", "e5", "Pf3"}), Notation::Dutch);
  ASSERT_EQ(all.plies.size(), 3u);
  EXPECT_EQ(all.reach(), 3u);
  EXPECT_EQ(all.fens[0], std::string(rules::kStartFen));
  // There is one position more than there are plies: fens[i] stands before ply i, so fens[3] is
  // the position after all three moves.
  EXPECT_EQ(all.fens[3], "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2");

  const LatticePlan blocked = analyze(cells_of({"e4", "Pf4", "d4"}), Notation::Dutch);
  EXPECT_EQ(blocked.plies.size(), 3u);
  // No black knight can reach f4 on its first move, so the replay stops after e4. The later cells
  // still get their entries in plies; only the reach is cut short.
  EXPECT_EQ(blocked.reach(), 1u);
  EXPECT_EQ(analyze(cells_of({"e4", "", "d4"}), Notation::Dutch).reach(), 1u);
  const LatticePlan none = analyze({}, Notation::Dutch);
  EXPECT_TRUE(none.plies.empty());
  EXPECT_EQ(none.fens.size(), 1u);
}

TEST(GuidedNextRefinement, ThresholdModeChoosesTheFirstDoubtfulReachablePly) {
  // Every ordered comparison with NaN is false, so neither the threshold test nor the closeness
  // test can fire on it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<Candidate> ply1;  // the second cell's candidates ("e5" stands for a good reading)
    bool needs_reread;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"sure and legal", {{"e5", 1.0f}}, false, std::nullopt},
      {"asks for a re-read", {{"e5", 1.0f}}, true, 1},
      {"blank", {}, false, 1},
      {"0.7 is not below the threshold", {{"e5", 0.7f}}, false, std::nullopt},
      {"0.69 is", {{"e5", 0.69f}}, false, 1},
      {"no number is never below", {{"e5", nan}}, false, std::nullopt},
      {"illegal", {{"Pf4", 1.0f}}, false, 1},
      {"top two closer than 0.15", {{"e5", 0.9f}, {"d5", 0.76f}}, false, 1},
      {"top two 0.2 apart", {{"e5", 0.9f}, {"d5", 0.7f}}, false, std::nullopt},
      {"NaN second never close", {{"e5", 0.9f}, {"d5", nan}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<CellReading> cells = cells_of({"e4", "e5", "Pf3"});
    cells[1].candidates = c.ply1;
    cells[1].needs_reread = c.needs_reread;
    // The plan has to be built after the cell is altered, since legality comes from the replay.
    // Plies 0 and 2 stay legal readings of confidence 1.0, so only ply 1 can be the one chosen.
    const LatticePlan plan = analyze(cells, Notation::Dutch);
    EXPECT_EQ(next_refinement(plan, cells, false, {}, kThreshold), c.chosen) << c.what;
  }
}

TEST(GuidedNextRefinement, ReachAndTheRereadSet) {
  // Ply 1 blocks the replay: ply 2 after it is never chosen, however doubtful.
  std::vector<CellReading> cells = cells_of({"e4", "Pf4", "", "Pf6"});
  LatticePlan plan = analyze(cells, Notation::Dutch);
  // The blocking ply itself still counts as reachable: reach() is 1 here and index 1 is chosen.
  // Once it is in the reread set nothing is left, as ply 0 is sure.
  EXPECT_EQ(next_refinement(plan, cells, false, {}, kThreshold), 1u);
  EXPECT_EQ(next_refinement(plan, cells, false, {1}, kThreshold), std::nullopt);
  // Refine-all: every reachable ply in order, skipping those read again.
  cells = cells_of({"e4", "e5", "Pf3"});
  plan = analyze(cells, Notation::Dutch);
  std::set<std::size_t> reread;
  std::vector<std::size_t> order;
  while (auto i = next_refinement(plan, cells, true, reread, kThreshold)) {
    order.push_back(*i);
    // Recording the ply is what moves the loop on and ends it; otherwise the same index would come
    // back each time.
    reread.insert(*i);
  }
  // All three readings have confidence 1.0, so threshold mode would choose none of them;
  // refine-all ignores how sure they are.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(GuidedLegalSans, GenerationOrderOrTheReadersText) {
  auto start = legal_sans(rules::kStartFen);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, core::legal_sans(rules::Chess::default_position()));
  // Sixteen pawn moves and four knight moves.
  EXPECT_EQ(start->size(), 20u);
  auto bad = legal_sans("geen fen");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid FEN: ")) << bad.error();
  // This text has all six FEN fields but no kings, so an impossible position is refused with the
  // same prefix as unreadable text.
  auto kingless = legal_sans("8/8/8/8/8/8/8/8 w - - 0 1");
  ASSERT_FALSE(kingless.has_value());
  EXPECT_TRUE(kingless.error().starts_with("invalid FEN: ")) << kingless.error();
}

}  // namespace
}  // namespace recognize::guided
