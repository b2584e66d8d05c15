// The driver's answers and its behaviour when engines misbehave: a stopped
// search answered after "readyok", answers that are no move, replies that
// never come, exits, unreadable output, silence and floods, and what
// becomes of an engine that broke.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "fake_engine.h"

namespace {

using namespace engine;
using namespace engine::testing;
using runtime::Runtime;
using runtime::Task;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* kE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
constexpr const char* kD4 = "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1";

// Short waits for what a test times; starting is not among them, and a
// loaded machine can take seconds to start the fake.
Timeouts quick() {
  Timeouts t;
  t.start_ready = 10s;
  t.stopped_bestmove = 300ms;
  t.barrier_ready = 500ms;
  t.bestmove_grace = 300ms;
  t.depth_reply = 500ms;
  return t;
}

EngineRef start(Runtime& rt, const FakeEngine& fake, Timeouts t = {}) {
  auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}, t));
  if (!e) throw std::runtime_error("spawn failed: " + e.error().text());
  return *e;
}

std::string section(const char* fen, const std::string& actions) { return std::string("fen ") + fen + "\n" + actions; }

// The fake answers a stopped search 200 ms after "stop" but "isready" at
// once, the order Stockfish 15.1 mostly uses. Trusting the barrier alone,
// a move would be the stopped analysis's move and its lines would carry
// the new generation.
TEST(DriverFaults, AStoppedSearchAnsweredAfterReadyokNeverAnswersTheNextOne) {
  Runtime rt;
  FakeEngine fake("stop_delay 200\n" + section(kStart, "info depth 5 score cp 30 pv e2e4\nbestmove e2e4\n") +
                  section(kE4, "info depth 5 score cp -20 pv c7c5\nbestmove c7c5\n") +
                  section(kD4, "info depth 5 score cp -10 pv d7d5\nbestmove d7d5\n"));
  auto e = start(rt, fake);
  Observer observer(rt, e);
  std::map<uint64_t, std::string> position_of;
  for (int round = 0; round < 3; ++round) {
    auto g = rt.block_on(e->analyze(kStart));
    ASSERT_TRUE(g.has_value());
    position_of[*g] = kStart;
    auto move = rt.block_on(e->bestmove(kE4, 10, std::nullopt));
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(*move, std::optional<std::string>("c7c5")) << "round " << round;
    position_of[e->generation()] = kE4;
    auto g2 = rt.block_on(e->analyze(kD4));
    ASSERT_TRUE(g2.has_value());
    position_of[*g2] = kD4;
    auto line = rt.block_on(e->eval_at_depth(kE4, 5));
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->has_value()) << "round " << round;
    EXPECT_EQ((*line)->pv, std::vector<std::string>{"c7c5"});
    position_of[e->generation()] = kE4;
  }
  ASSERT_TRUE(rt.block_on(e->sync()).has_value());
  const std::map<std::string, std::string> first_move = {{kStart, "e2e4"}, {kE4, "c7c5"}, {kD4, "d7d5"}};
  for (const Lines& list : observer.finish()) {
    for (const Eval& line : list) {
      ASSERT_TRUE(position_of.contains(line.generation));
      EXPECT_EQ(line.pv.front(), first_move.at(position_of[line.generation])) << "generation " << line.generation;
    }
  }
}

TEST(DriverFaults, MoveAnswersThatAreNoMoveGiveNothing) {
  struct Case {
    const char* answer;  // the line the engine answers with
    std::optional<std::string> move;
  } cases[] = {
      {"bestmove e2e4 ponder e7e5", "e2e4"},
      {"bestmove \t\u00a0 g1f3", "g1f3"},
      {"bestmove (none)", std::nullopt},
      {"bestmove ", std::nullopt},
      {"bestmove e2e4\r", "e2e4"},
  };
  Runtime rt;
  for (const Case& c : cases) {
    FakeEngine fake(section(kStart, std::string("answer ") + c.answer));
    auto e = start(rt, fake);
    auto move = rt.block_on(e->bestmove(kStart, 5, std::nullopt));
    ASSERT_TRUE(move.has_value()) << c.answer;
    EXPECT_EQ(*move, c.move) << c.answer;
  }
}

TEST(DriverFaults, AMoveThatComesTooLateCountsAsNoneAndIsNeverTakenForTheNext) {
  Runtime rt;
  // The first search would answer after ten minutes, far past its 100 +
  // 300 ms: it answers only the "stop" that follows, and that late answer
  // goes nowhere. The engine answers everything else at once, so its other
  // waits are long: a busy machine never makes those answers late.
  FakeEngine fake(section(kE4, "delay 600000\nbestmove e7e5\n") + section(kD4, "bestmove d7d5\n"));
  Timeouts answering = quick();
  answering.stopped_bestmove = kPatience;
  answering.barrier_ready = kPatience;
  auto e = start(rt, fake, answering);
  EXPECT_EQ(rt.block_on(e->bestmove(kE4, 100, std::nullopt)).value(), std::nullopt);
  // A think time of a minute: the fake answers at once all the same.
  EXPECT_EQ(rt.block_on(e->bestmove(kD4, 60'000, std::nullopt)).value(), std::optional<std::string>("d7d5"));

  // "bestmove" without a space is no answer: the search never ends, not
  // even when told to stop, and the next call gives the engine up.
  FakeEngine malformed(section(kStart, "answer bestmove\n"));
  auto m = start(rt, malformed, quick());
  EXPECT_EQ(rt.block_on(m->bestmove(kStart, 0, std::nullopt)).value(), std::nullopt);
  auto next = rt.block_on(m->bestmove(kE4, 100, std::nullopt));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().code, ErrorCode::Unresponsive);
}

// An answer 2.5 s before the end of the budget (300 ms + 5 s) is taken, one
// 2.7 s after it is not: room on both sides for a busy machine's late
// timers and late answers. The budget itself is timed in bench/engine_bench.
TEST(DriverFaults, TheMoveBudgetIsThinkTimePlusFiveSeconds) {
  Runtime rt;
  FakeEngine fake(section(kStart, "delay 8000\nbestmove e2e4\n") + section(kE4, "delay 2800\nbestmove e7e5\n"));
  auto e = start(rt, fake);
  EXPECT_EQ(rt.block_on(e->bestmove(kStart, 300, std::nullopt)).value(), std::nullopt);
  EXPECT_EQ(rt.block_on(e->bestmove(kE4, 300, std::nullopt)).value(), std::optional<std::string>("e7e5"));
}

TEST(DriverFaults, EvalAtDepthReturnsOnlyItsOwnSearchsLine) {
  Runtime rt;
  FakeEngine fake(section(kStart, "info depth 9 multipv 2 score cp 1 pv d2d4\ninfo depth 9 score cp 25 pv e2e4\n") +
                  section(kE4, "bestmove (none)\n") + section(kD4, "info depth 1 score cp -5\nanswer bestmove (none)\n"));
  auto e = start(rt, fake);
  auto first = rt.block_on(e->eval_at_depth(kStart, 9));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->cp, 25);
  EXPECT_EQ((*first)->multipv, 1);
  EXPECT_EQ((*first)->generation, e->generation());
  // No scored line: the earlier search's line must not pass for the answer.
  EXPECT_EQ(rt.block_on(e->eval_at_depth(kE4, 9)).value(), std::nullopt);
  // "(none)" as the answer still gives the search's own line.
  auto third = rt.block_on(e->eval_at_depth(kD4, 1));
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ((*third)->cp, -5);
}

TEST(DriverFaults, AnEngineThatExitsMidSearch) {
  Runtime rt;
  FakeEngine fake(section(kStart, "info depth 3 score cp 12 pv e2e4\nexit 3\n"));
  auto e = start(rt, fake);
  auto rx = e->subscribe();
  ASSERT_TRUE(rt.block_on(e->analyze(kStart)).has_value());
  // The line before the exit is published, then the channel closes.
  bool saw_line = false;
  while (rt.block_on(rx.changed())) saw_line = !rx.get_and_mark_seen().empty();
  EXPECT_TRUE(saw_line);
  EXPECT_EQ(rx.get().at(0).cp, 12);
  // Every later call says that the engine has gone, in our words.
  auto d = rt.block_on(e->eval_at_depth(kStart, 3));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code, ErrorCode::Ended);
  EXPECT_EQ(d.error().text(), "engine is afgesloten");
  auto m = rt.block_on(e->bestmove(kStart, 10, std::nullopt));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code, ErrorCode::Ended);
  rt.block_on(e->stop());  // errors dropped
}

TEST(DriverFaults, OutputThatIsNotUtf8EndsTheReaderAndEveryWaitAtOnce) {
  Runtime rt;
  FakeEngine fake(section(kStart, "info depth 1 score cp 3 pv e2e4\nline info depth 2 score cp 4 pv \\xff\\xfe\n"
                                  "delay 100000\nbestmove e2e4\n"));
  Timeouts patient;  // waits end because the reader ended, never by a limit
  patient.bestmove_grace = std::chrono::hours(1);
  patient.barrier_ready = std::chrono::hours(1);
  auto e = start(rt, fake, patient);
  auto rx = e->subscribe();
  EXPECT_EQ(rt.block_on(e->bestmove(kStart, 100000, std::nullopt)).value(), std::nullopt);
  while (rt.block_on(rx.changed())) {
  }
  EXPECT_EQ(rx.get().at(0).cp, 3);  // the last readable line stays
  // Every later call fails at once, and says why.
  auto d = rt.block_on(e->eval_at_depth(kStart, 1));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code, ErrorCode::Unreadable);
  auto s = rt.block_on(e->sync());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ErrorCode::Unreadable);
  auto again = rt.block_on(e->analyze(kStart));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "engine stuurt onleesbare uitvoer");
  auto late = e->subscribe();  // everything since the start is unseen, then the end
  EXPECT_TRUE(rt.block_on(late.changed()));
  EXPECT_FALSE(rt.block_on(late.changed()));
  // The process, which still ran, is killed and reaped.
  EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }));
}

TEST(DriverFaults, SilentEnginesEndInAnErrorInsteadOfAWaitWithoutEnd) {
  Runtime rt;
  {
    // The program's own start limit: time enough for the fake to start (its
    // process id is read below) also on a busy machine.
    FakeEngine fake("readyok never");
    auto s = rt.block_on(Engine::spawn("Fake", fake.path(), {}, quick()));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, ErrorCode::Unresponsive);
    EXPECT_EQ(s.error().text(), "engine reageert niet");
    EXPECT_EQ(process_state(fake.pid()), 0);  // the half-started engine is killed and reaped
  }
  {
    // Stops answering anything in the middle of a search.
    FakeEngine fake(section(kStart, "freeze\n"));
    auto e = start(rt, fake, quick());
    ASSERT_TRUE(rt.block_on(e->analyze(kStart)).has_value());
    auto m = rt.block_on(e->bestmove(kE4, 10, std::nullopt));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, ErrorCode::Unresponsive);
  }
  {
    // A search that ignores "stop" is given up, and the engine with it:
    // the next search needs a new process.
    FakeEngine fake(section(kStart, "hang\n") + section(kE4, "bestmove e7e5\n"));
    auto e = start(rt, fake, quick());
    ASSERT_TRUE(rt.block_on(e->analyze(kStart)).has_value());
    auto m = rt.block_on(e->bestmove(kE4, 10, std::nullopt));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, ErrorCode::Unresponsive);
    EXPECT_TRUE(e->broken());
  }
}

// However an engine breaks, it is killed and reaped (no zombie, no hung
// search left running), and every later call fails at once with why, in
// our words: never the system's "Broken pipe", never a wait. Some engines
// break by themselves; the others show it when the next search re-points
// them.
TEST(DriverFaults, ABrokenEngineIsKilledAndReapedAndEveryLaterCallSaysWhy) {
  struct Case {
    const char* what;
    std::string script;
    bool by_itself;  // false: the next search finds it out
    ErrorCode why;
  };
  const std::string lines = "info depth 3 score cp 12 pv e2e4\n";
  const std::vector<Case> cases = {
      {"exits on go", section(kStart, "exit 0\n"), true, ErrorCode::Ended},
      {"dies mid-search", section(kStart, lines + "exit 3\n"), true, ErrorCode::Ended},
      {"killed from outside", section(kStart, lines), true, ErrorCode::Ended},
      {"writes no text", section(kStart, lines + "line info depth 4 pv \\xff\n"), true, ErrorCode::Unreadable},
      {"stops reading", "freeze_after 0\n" + section(kStart, lines), false, ErrorCode::Unresponsive},
      {"ignores stop", section(kStart, lines + "hang\n"), false, ErrorCode::Unresponsive},
      {"no readyok after stop", "readyok until_stop\n" + section(kStart, lines), false, ErrorCode::Unresponsive},
  };
  Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine fake(c.script);
    auto e = start(rt, fake, quick());
    const int pid = e->pid();
    auto rx = e->subscribe();
    auto first = rt.block_on(e->analyze(kStart));
    if (c.what == std::string("killed from outside")) ::kill(pid, SIGKILL);
    if (c.by_itself) {
      ASSERT_TRUE(first.has_value()) << first.error().text();
      while (rt.block_on(rx.changed())) {
      }
    } else if (first) {
      (void)rt.block_on(e->analyze(kE4));
    }
    EXPECT_TRUE(e->broken());
    EXPECT_EQ(e->failure().code, c.why);
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; })) << process_state(pid);
    auto analysis = rt.block_on(e->analyze(kE4));
    ASSERT_FALSE(analysis.has_value());
    EXPECT_EQ(analysis.error(), Error::of(c.why)) << analysis.error().text();
    auto move = rt.block_on(e->bestmove(kE4, 10, std::nullopt));
    ASSERT_FALSE(move.has_value());
    EXPECT_EQ(move.error(), Error::of(c.why)) << move.error().text();
    auto sent = rt.block_on(e->send_line("isready"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), Error::of(c.why)) << sent.error().text();
  }
}

// An engine that goes on writing the lines of a search it was told to stop
// (and answers "isready" meanwhile) is given up with that search: none of
// those lines is ever taken for a later search's, because no later search
// runs on that process.
TEST(DriverFaults, TheLinesOfASearchThatIgnoresStopNeverPassForALaterOne) {
  Runtime rt;
  FakeEngine fake(section(kStart, "repeat 5 depth 9 score cp -213\nhang\n") +
                  section(kE4, "info depth 5 score cp 20 pv c7c5\n"));
  auto e = start(rt, fake, quick());
  Observer observer(rt, e);
  auto a = rt.block_on(e->analyze(kStart));
  ASSERT_TRUE(a.has_value());
  auto rx = e->subscribe();
  ASSERT_TRUE(rt.block_on(rx.changed()));
  auto b = rt.block_on(e->analyze(kE4));
  ASSERT_FALSE(b.has_value()) << "a search started on the hung process: generation " << *b;
  EXPECT_EQ(b.error().code, ErrorCode::Unresponsive);
  EXPECT_EQ(b.error().text(), "engine reageert niet");
  std::size_t seen = 0;
  for (const Lines& list : observer.finish()) {
    for (const Eval& line : list) {
      EXPECT_EQ(line.generation, *a) << "cp " << line.cp.value_or(0);
      ++seen;
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(DriverFaults, AFloodOfInfoLinesIsReadInOrderAndOnlyTheNewestListMatters) {
  Runtime rt;
  FakeEngine fake(section(kStart, "flood 100000 depth 20 nodes {i} score cp {i} pv e2e4\nbestmove e2e4\n") +
                  section(kE4, "bestmove e7e5\n"));
  auto e = start(rt, fake);
  Observer observer(rt, e);
  auto line = rt.block_on(e->eval_at_depth(kStart, 20));
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ((*line)->cp, 100000);
  EXPECT_EQ(rt.block_on(e->bestmove(kE4, 10, std::nullopt)).value(), std::optional<std::string>("e7e5"));
  const auto lists = observer.finish();
  ASSERT_FALSE(lists.empty());
  int32_t last = 0;
  for (const Lines& list : lists) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_GT(list[0].cp.value(), last);  // newer values only, never an old one again
    last = *list[0].cp;
  }
  EXPECT_EQ(last, 100000);
}

TEST(DriverFaults, ManyTasksAtOnceEachGetTheirOwnAnswer) {
  Runtime rt(8);
  struct Position {
    const char* fen;
    const char* move;
  } positions[] = {{kStart, "e2e4"}, {kE4, "e7e5"}, {kD4, "d7d5"}};
  std::string script = "stop_delay 5\n";
  for (const auto& p : positions) script += section(p.fen, std::string("delay 2\nbestmove ") + p.move + "\n");
  FakeEngine fake(script);
  auto e = start(rt, fake);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 24; ++i) {
    const Position p = positions[i % 3];
    results.push_back(boost::asio::co_spawn(rt.executor(), [e, p, i]() -> Task<bool> {
      if (i % 4 == 3) {
        auto g = co_await e->analyze(p.fen);  // an analysis in between takes the engine over
        co_return g.has_value();
      }
      auto m = co_await e->bestmove(p.fen, 2, std::nullopt);
      // A move may be stopped early by another task's search; an answer,
      // when there is one, is always this position's own.
      co_return m.has_value() && (!*m || **m == p.move);
    }, boost::asio::use_future));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST(DriverFaults, DroppingTheLastReferenceKillsAndReapsTheProcess) {
  Runtime rt;
  FakeEngine fake(section(kStart, "hang\n"));
  auto e = start(rt, fake);
  const int pid = e->pid();
  EXPECT_EQ(pid, fake.pid());
  ASSERT_TRUE(rt.block_on(e->analyze(kStart)).has_value());
  EngineRef stream_holds = e;  // a running analysis keeps its engine alive
  e.reset();
  EXPECT_NE(process_state(pid), 0);
  stream_holds.reset();
  // It is told "quit" and ends in the background.
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; }));
  EXPECT_TRUE(fake.log().ends_with("quit\n")) << fake.log();
}

TEST(DriverFaults, StartFailuresAreTheSystemsErrors) {
  Runtime rt;
  auto s = rt.block_on(Engine::spawn("Gone", "/nonexistent/stockfish", {}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ErrorCode::Io);
  EXPECT_EQ(s.error().text(), "No such file or directory");
}

}  // namespace
