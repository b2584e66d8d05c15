// The sacrifice evaluation: its verdict table and score sides, the engines
// a start may run, and the job against the fake engine scripted per
// position (every edge of the table, engines that give no answer, batches,
// cancel, a rescan meanwhile) and against Stockfish on the fixture's known
// offers and after a failed run.
#include <gtest/gtest.h>

#include <climits>

#include "sac_eval_fixture.h"

namespace server::testing {
namespace {

using engine::testing::FakeEngine;
using engine::testing::process_state;

TEST(SacEvalRules, VerdictsFollowTheTableInItsOrder) {
  struct Case {
    int32_t before, after;
    SacEvalParams params;
    SacVerdict verdict;
  };
  const SacEvalParams d;  // 150, 50, -250
  SacEvalParams wide = d;
  wide.sac_tolerance_cp = 200;  // a sacrifice wins over a blunder that also holds
  SacEvalParams lax = d;
  lax.already_lost_cp = -1000;
  const std::vector<Case> cases = {
      {80, 40, d, SacVerdict::Sacrifice},    {80, 30, d, SacVerdict::Sacrifice},
      {80, 29, d, SacVerdict::Unclear},      {80, 0, d, SacVerdict::Unclear},
      {80, -69, d, SacVerdict::Unclear},     {80, -70, d, SacVerdict::Blunder},
      {80, -100, d, SacVerdict::Blunder},    {-300, 900, d, SacVerdict::Unclear},
      {-250, 0, d, SacVerdict::Unclear},     {-249, -400, d, SacVerdict::Blunder},
      {-300, -500, lax, SacVerdict::Blunder}, {80, -100, wide, SacVerdict::Sacrifice},
      {INT32_MAX, INT32_MIN, d, SacVerdict::Blunder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_sacrifice(c.before, c.after, c.params), c.verdict) << c.before << " / " << c.after;
  }
}

TEST(SacEvalRules, TheAfterScoreIsTurnedToTheMoversSide) {
  struct Case {
    uint16_t ply, after_ply;
    int32_t engine, mover;
  };
  const std::vector<Case> cases = {
      {21, 23, 100, -100}, {21, 24, 100, 100}, {20, 22, -40, 40}, {20, 25, -40, -40},
      {1, 1, 7, -7},       {5, 9, INT32_MIN, INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(mover_after_cp(c.ply, c.after_ply, c.engine), c.mover) << c.ply << "/" << c.after_ply;
}

TEST(SacEvalRules, ReadyokTexts) {
  EXPECT_EQ(readyok_missed_text(SacEvalWaits{}.ready), "geen readyok binnen 30 s");
  EXPECT_EQ(readyok_missed_text(1500ms), "geen readyok binnen 1500 ms");
}

TEST(SacEvalRules, OnlyListedOrFoundEnginesMayStart) {
  engine::testing::TempDir home, bin, empty;
  engine::testing::write_file(bin / "stockfish", "");
  const engine::DetectPlaces with_stockfish{{bin.path()}, std::nullopt};
  const engine::DetectPlaces without{{empty.path()}, std::nullopt};
  const std::string found = (bin / "stockfish").string();
  const std::vector<engine::EngineConfig> list = {{"Komodo", "/opt/komodo/komodo", {}}};
  using R = base::Result<std::string, std::string>;
  const std::string unknown = "onbekende engine";
  const std::string none = "geen Stockfish gevonden — geef een pad naar de stockfish-binary op";
  struct Case {
    const char* name;
    std::optional<std::string> asked;
    const engine::DetectPlaces& places;
    R expected;
  };
  const std::vector<Case> cases = {
      {"no key: the lookup's find", std::nullopt, with_stockfish, found},
      {"no key, nothing found", std::nullopt, without, base::fail(none)},
      {"a listed path", "/opt/komodo/komodo", without, "/opt/komodo/komodo"},
      {"the found path", found, with_stockfish, found},
      {"a shell", "/bin/sh", with_stockfish, base::fail(unknown)},
      {"a listed path with a blank", "/opt/komodo/komodo ", with_stockfish, base::fail(unknown)},
      {"the empty text", "", with_stockfish, base::fail(unknown)},
      {"a path that only names the same file", bin.path().string() + "/./stockfish", with_stockfish,
       base::fail(unknown)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_engine_path(c.asked, list, home.path(), c.places), c.expected) << c.name;
  }
}

// One candidate per edge; every position has its own script section.
TEST(SacEvalJob, EachEdgeOfTheTable) {
  EvalFixture s;
  struct Case {
    const char* name;
    std::string before_actions, after_actions;
    uint16_t ply, after_ply;
    SacVerdict verdict;
    std::optional<int32_t> eval_before, eval_after;  // as stored afterwards
  };
  const std::string mate = "info depth 5 score mate 3 pv a1a2\nbestmove a1a2";
  const std::string no_cp = "info depth 5 score cp x pv a1a2\nbestmove a1a2";
  const std::vector<Case> cases = {
      {"80/40 sacrifice", scored(80), scored(40), 21, 24, SacVerdict::Sacrifice, 80, 40},
      {"80/-100 blunder, score negated", scored(80), scored(100), 21, 23, SacVerdict::Blunder, 80, -100},
      {"80/0 unclear", scored(80), scored(0), 20, 21, SacVerdict::Unclear, 80, 0},
      {"-300 already lost", scored(-300), scored(900), 20, 21, SacVerdict::Unclear, -300, 900},
      {"a mate before", mate, scored(40), 21, 24, SacVerdict::Unclear, 11, 22},
      {"a mate after", scored(80), mate, 21, 24, SacVerdict::Unclear, 11, 22},
      {"a score that does not read", scored(80), no_cp, 21, 24, SacVerdict::Unclear, 11, 22},
      {"an answer without a scored line", scored(80), "bestmove a1a2", 21, 24, SacVerdict::Unclear, 11, 22},
  };
  std::string script;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SacrificeHit h = candidate(static_cast<uint32_t>(i), c.ply, position(2 * i), position(2 * i + 1), c.after_ply);
    h.eval_before_cp = 11;  // stale values, replaced only by a judgement with both scores
    h.eval_after_cp = 22;
    s.put(h);
    script += section(h.fen_before, c.before_actions) + section(h.fen_after, c.after_actions);
  }
  FakeEngine fake(script);
  const json p = s.run(fake.path());
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(p["result"], counts(1, 1, 6));
  EXPECT_EQ(p["parsed"], cases.size());
  EXPECT_EQ(p["total"], cases.size());
  const auto stored = s.stored();
  ASSERT_EQ(stored.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(stored[i].verdict, cases[i].verdict);
    EXPECT_EQ(stored[i].eval_before_cp, cases[i].eval_before);
    EXPECT_EQ(stored[i].eval_after_cp, cases[i].eval_after);
  }
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_NE(fake.log().find("go depth 14\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }));  // killed and reaped
}

TEST(SacEvalJob, WithNothingPendingTheEngineIsStillStartedAndJudgesNothing) {
  EvalFixture s;
  SacrificeHit judged = candidate(1, 5, position(0), position(1), 9);
  judged.verdict = SacVerdict::Blunder;
  s.put(judged);
  FakeEngine fake("");
  const json p = s.run(fake.path());
  EXPECT_EQ(p["result"], counts(0, 0, 0));
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(p["total"], 0);
  EXPECT_EQ(s.stored(), std::vector<SacrificeHit>{judged});
  EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }));
  EXPECT_EQ(fake.log(), "uci\nsetoption name Threads value 2\nisready\nquit\n");
}

// An engine that gives no answer judges nothing. On the 27th of 30
// candidates: the candidate stays pending with its stored evaluations, a
// fresh engine judges the other 29 (the first batch of 25 and the last,
// partial one written), and the run ends with the reason and the count.
TEST(SacEvalJob, ACandidateWithoutAnAnswerStaysPendingAndAFreshEngineGoesOn) {
  struct Case {
    const char* name;
    std::string actions;  // for the 27th candidate's position after its move
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no bestmove", "hang", "engine reageert niet: geen bestmove binnen 5 s (1 van 30 kandidaten niet beoordeeld)"},
      {"an exit mid-search", "info depth 3 score cp 5 pv a1a2\nexit 3",
       "engine is afgesloten (1 van 30 kandidaten niet beoordeeld)"},
      {"unreadable output mid-search", "info depth 3 score cp 5 pv a1a2\nline \\xff\\xfe ruis",
       "engine stuurt onleesbare uitvoer (1 van 30 kandidaten niet beoordeeld)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvalFixture s;
    for (uint16_t i = 0; i < 30; ++i) {
      SacrificeHit h = i == 26 ? candidate(i, 3, position(40), position(41), 5) : candidate(i, 3, position(0), position(1), 5);
      h.eval_before_cp = 11;
      s.put(h);
    }
    FakeEngine fake(section(position(41), c.actions) + "fen *\n" + scored(80) + "\n");
    const json p = s.run(fake.path());
    EXPECT_EQ(p["error"], c.error);
    EXPECT_EQ(p["result"], nullptr);
    EXPECT_EQ(p["parsed"], 30);
    EXPECT_EQ(s.pending(), 1u);
    const SacrificeHit left = s.stored()[26];
    EXPECT_EQ(left.verdict, SacVerdict::Pending);
    EXPECT_EQ(left.eval_before_cp, 11);
    EXPECT_EQ(left.eval_after_cp, std::nullopt);
    EXPECT_EQ(s.stored()[27].verdict, SacVerdict::Blunder);  // judged by the fresh engine
    const std::string log = fake.log();
    std::size_t starts = 0;
    for (std::size_t at = 0; (at = log.find("uci\n", at)) != std::string::npos; ++at) ++starts;
    EXPECT_EQ(starts, 2u) << log;
    EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }));  // killed and reaped
  }
}

// An engine that fails before it has judged anything ends the run at once,
// one search limit at most, not one per candidate; every candidate not
// judged stays pending, the error says why and how many. Stockfish then
// judges them all.
TEST(SacEvalStockfish, AfterAnEngineThatFailsStockfishJudgesWhatWasLeft) {
  const char* kStockfish = "/usr/games/stockfish";
  ASSERT_TRUE(std::filesystem::is_regular_file(kStockfish)) << "Debian's stockfish package is required";
  struct Case {
    const char* name;
    std::string script;  // "" with `missing`: no program at the path
    bool missing;
    std::string error;
    std::size_t judged;
  };
  const std::vector<Case> cases = {
      {"never a bestmove", "fen *\nhang", false,
       "engine reageert niet: geen bestmove binnen 5 s (5 van 5 kandidaten niet beoordeeld)", 0},
      {"an exit on every search", "fen *\ninfo depth 1 score cp 3 pv a1a2\nexit 0", false,
       "engine is afgesloten (5 van 5 kandidaten niet beoordeeld)", 0},
      {"no program", "", true, "kon engine niet starten: No such file or directory", 0},
      {"no readyok at the start", "readyok never", false, "kon engine niet starten: geen readyok binnen 5 s", 0},
      // The first candidate is judged; the second gets no answer, and
      // neither does the third from the fresh engine.
      {"a fresh engine that fails at once",
       section(position(0), scored(80)) + section(position(1), scored(40)) + "fen *\nhang", false,
       "engine reageert niet: geen bestmove binnen 5 s (4 van 5 kandidaten niet beoordeeld)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvalFixture s;
    for (uint16_t i = 0; i < 5; ++i) s.put(candidate(i, 3, position(2 * i), position(2 * i + 1), 5));
    FakeEngine fake(c.script);
    const json p = s.run(c.missing ? fake.path() + ".missing" : fake.path());
    EXPECT_EQ(p["error"], c.error);
    EXPECT_EQ(p["result"], nullptr);
    EXPECT_EQ(p["total"], 5);
    EXPECT_EQ(s.pending(), 5 - c.judged);
    if (!c.missing) {
      EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }));
    }

    SacEvalParams params;
    params.depth = 6;
    const json again = s.run(kStockfish, params, SacEvalWaits{});
    EXPECT_EQ(again["error"], nullptr);
    EXPECT_EQ(again["total"], 5 - c.judged);
    EXPECT_EQ(s.pending(), 0u);
    for (const SacrificeHit& h : s.stored()) EXPECT_TRUE(h.eval_before_cp && h.eval_after_cp);
  }
}

// The 31st of 100 candidates never gets an answer (and the search limit is
// the real 120 s): the first batch of 25 is in the store, the cancel ends
// the wait at once, writes the other 5 and leaves the 31st pending.
TEST(SacEvalJob, BatchesOf25AndACancelThatEndsTheWaitAtOnce) {
  EvalFixture s;
  for (uint16_t i = 0; i < 100; ++i) {
    s.put(i == 30 ? candidate(i, 3, position(40), position(41), 5) : candidate(i, 3, position(0), position(1), 5));
  }
  FakeEngine fake(section(position(40), "hang") + "fen *\n" + scored(80) + "\n");
  SacEvalWaits waits;  // the job's own: 30 s and 120 s
  s.start(fake.path(), {}, waits);
  ASSERT_TRUE(eventually([&] { return s.state->sac_eval.parsed.load() == 30; }));
  EXPECT_EQ(s.pending(), 75u);  // the second batch is not written yet
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval/cancel"), json({{"cancelling", true}}));
  const json p = s.finished();
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(p["result"], counts(0, 30, 0, true));  // 80, then 80 for the opponent
  EXPECT_EQ(p["parsed"], 30);
  EXPECT_EQ(p["total"], 100);
  EXPECT_EQ(s.pending(), 70u);
  EXPECT_EQ(s.stored()[30].verdict, SacVerdict::Pending);
  EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }));
}

// The user cancels after an engine failed on an earlier candidate (and a
// fresh one went on): the run ends as cancelled with what it judged, not
// as that failure. The failed candidate and the rest stay pending.
TEST(SacEvalJob, ACancelAfterAnEngineFailedEndsAsCancelledWithItsCounts) {
  EvalFixture s;
  for (uint16_t i = 0; i < 30; ++i) {
    if (i == 2) s.put(candidate(i, 3, position(0), position(41), 5));  // its engine exits
    else if (i == 4) s.put(candidate(i, 3, position(40), position(1), 5));  // waits for the cancel
    else s.put(candidate(i, 3, position(0), position(1), 5));
  }
  FakeEngine fake(section(position(41), "info depth 3 score cp 5 pv a1a2\nexit 3") + section(position(40), "hang") +
                  "fen *\n" + scored(80) + "\n");
  s.start(fake.path(), {}, SacEvalWaits{});  // a search limit of 120 s
  ASSERT_TRUE(eventually([&] { return s.state->sac_eval.parsed.load() == 4; }));
  s.ok("POST", "/api/sacrifices/eval/cancel");
  const json p = s.finished();
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(p["result"], counts(0, 3, 0, true));  // 80, then 80 for the opponent
  EXPECT_EQ(s.pending(), 27u);
  EXPECT_EQ(s.stored()[2].verdict, SacVerdict::Pending);
}

TEST(SacEvalJob, ACancelDuringTheHandshakeEndsTheRunAtOnce) {
  EvalFixture s;
  s.put(candidate(1, 3, position(0), position(1), 5));
  FakeEngine fake("readyok never");
  s.start(fake.path(), {}, SacEvalWaits{});  // a readyok limit of 30 s
  ASSERT_TRUE(eventually([&] { return fake.log().ends_with("isready\n"); }));
  s.ok("POST", "/api/sacrifices/eval/cancel");
  const json p = s.finished();
  EXPECT_EQ(p["error"], nullptr);  // not the missed readyok
  EXPECT_EQ(p["result"], counts(0, 0, 0, true));
  EXPECT_EQ(s.pending(), 1u);
  EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }));
}

TEST(SacEvalJob, TheAnalysisEngineIsLeftAlone) {
  EvalFixture s;
  s.put(candidate(1, 3, position(0), position(1), 5));
  FakeEngine analysis("");
  auto active = s.rt.block_on(engine::Engine::spawn("Analysis", analysis.path(), {}));
  ASSERT_TRUE(active.has_value());
  s.rt.block_on([&]() -> runtime::Task<void> {
    auto engines = co_await s.state->engines.lock();
    engines->active = engine::ActiveEngine{"Analysis", *active};
  }());
  FakeEngine own("fen *\n" + scored(80));
  const json p = s.run(own.path());
  EXPECT_EQ(p["result"], counts(0, 1, 0));
  EXPECT_NE(own.log().find("setoption name Threads value 2\n"), std::string::npos);
  EXPECT_EQ(analysis.log(), "uci\nsetoption name Threads value 2\nisready\n");
  s.rt.block_on([&]() -> runtime::Task<void> {
    auto engines = co_await s.state->engines.lock();
    EXPECT_EQ(engines->active->engine, *active);
    engines->active.reset();
  }());
  EXPECT_NE(process_state((*active)->pid()), 0);
}

// A replacing scan commits while the job still holds judged candidates of
// the scan before: afterwards the table holds exactly the new scan's
// candidates, with the new windows.
TEST(SacEvalJob, ARescanMeanwhileLeavesExactlyTheScansCandidates) {
  EvalFixture s;
  store::testing::import_text(*s.state->db(), store::testing::to_pgn(store::testing::offer_games()));
  auto& db = *s.state->db();
  store::testing::scan(db, store::testing::per_piece());
  auto first = *store::pending_sacrifices(db);
  ASSERT_GE(first.size(), 3u);
  // Every candidate answers at once but the last, which waits for the cancel.
  std::string script;
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    script += section(first[i].second.fen_before, scored(80)) + section(first[i].second.fen_after, scored(40));
  }
  script += section(first.back().second.fen_before, "hang");
  FakeEngine fake(script);
  s.start(fake.path());
  ASSERT_TRUE(eventually([&] { return s.state->sac_eval.parsed.load() == first.size() - 1; }));

  store::testing::scan(db, store::testing::general(200));
  const auto rescanned = s.stored();
  // Judged candidates that the new scan no longer has (a window that moved
  // is the store's own test).
  bool gone = false;
  for (const auto& [key, old] : first) {
    gone |= std::ranges::none_of(rescanned, [&](const SacrificeHit& h) { return h.game_id == old.game_id && h.ply == old.ply; });
  }
  ASSERT_TRUE(gone);

  s.ok("POST", "/api/sacrifices/eval/cancel");
  const json p = s.finished();
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(p["result"]["cancelled"], true);
  const auto after = s.stored();
  ASSERT_EQ(after.size(), rescanned.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].game_id, rescanned[i].game_id);
    EXPECT_EQ(after[i].ply, rescanned[i].ply);
    EXPECT_EQ(after[i].fen_after, rescanned[i].fen_after);
    EXPECT_EQ(after[i].fen_after_ply, rescanned[i].fen_after_ply);
  }
}

// Stockfish 15.1 at a low depth on the known offers, plus a Fried Liver
// (6. Nxf7, a knight for a pawn that Stockfish itself plays). The
// fixture's Greek gift is refuted by 8...Kg6 (about -250 for White at
// depths 10 to 18), so it is judged a blunder like the hung knight.
// The Fried Liver's two scores lie within some 60 cp of each other, and
// where they fall at depth 10 has been seen to differ between machines
// (104 / 122 on one, 159 / 96 on another): it must never be called a
// blunder, and its verdict must be the one its stored scores give.
TEST(SacEvalStockfish, JudgesTheKnownOffers) {
  const char* kStockfish = "/usr/games/stockfish";
  ASSERT_TRUE(std::filesystem::is_regular_file(kStockfish)) << "Debian's stockfish package is required";
  EvalFixture s;
  auto games = store::testing::offer_games();
  games.push_back({.white = "Fried", .black = "Liver",
                   .moves = "1. e4 e5 2. Nf3 Nc6 3. Bc4 Nf6 4. Ng5 d5 5. exd5 Nxd5 6. Nxf7 Kxf7 7. Qf3+ Ke6 "
                            "8. Nc3 Nb4 9. O-O c6"});
  const uint32_t kFriedLiver = static_cast<uint32_t>(games.size() - 1);
  store::testing::import_text(*s.state->db(), store::testing::to_pgn(games));
  store::testing::scan(*s.state->db(), store::testing::general(200));
  SacEvalParams params;
  params.depth = 10;
  const json p = s.run(kStockfish, params, SacEvalWaits{});
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(s.pending(), 0u);
  std::map<std::pair<uint32_t, uint16_t>, SacrificeHit> by_key;
  for (const auto& h : s.stored()) by_key[{h.game_id, h.ply}] = h;
  struct Case {
    const char* name;
    uint32_t game;
    uint16_t ply;
    SacVerdict verdict;
  };
  ASSERT_TRUE(by_key.contains({kFriedLiver, 11}));
  const SacrificeHit& fried = by_key.at({kFriedLiver, 11});
  ASSERT_TRUE(fried.eval_before_cp && fried.eval_after_cp);
  EXPECT_NE(fried.verdict, SacVerdict::Blunder) << *fried.eval_before_cp << " / " << *fried.eval_after_cp;
  EXPECT_EQ(fried.verdict, judge_sacrifice(*fried.eval_before_cp, *fried.eval_after_cp, params));
  const std::vector<Case> cases = {
      {"the hung knight", store::testing::kHungKnight, 5, SacVerdict::Blunder},
      {"the refuted Greek gift", store::testing::kGreekGift, 13, SacVerdict::Blunder},
      {"Legal's mate: a mate score", store::testing::kLegal, 9, SacVerdict::Unclear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(by_key.contains({c.game, c.ply}));
    const SacrificeHit& h = by_key.at({c.game, c.ply});
    EXPECT_EQ(h.verdict, c.verdict) << h.eval_before_cp.value_or(0) << " / " << h.eval_after_cp.value_or(0);
  }
  EXPECT_EQ(by_key.at({store::testing::kLegal, 9}).eval_before_cp, std::nullopt);  // mate: nothing stored
}

}  // namespace
}  // namespace server::testing
