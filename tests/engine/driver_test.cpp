// The driver against the fake engine: the exact bytes of every operation,
// generations, the barrier against an engine that answers "isready" before
// a stopped search's "bestmove", answers, time limits, and every way an
// engine can break (exit, unreadable output, silence, floods).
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
constexpr const char* kC4 = "rnbqkbnr/pppppppp/8/8/2P5/8/PP1PPPPP/RNBQKBNR b KQkq - 0 1";

EngineRef start(Runtime& rt, const FakeEngine& fake, Engine::Options options = {}, Timeouts t = {}) {
  auto e = rt.block_on(Engine::spawn("Fake", fake.path(), std::move(options), t));
  if (!e) throw std::runtime_error("spawn failed: " + e.error().text());
  return *e;
}

TEST(Driver, SpawnWritesTheHandshakeAndEveryOptionWithAValue) {
  Runtime rt;
  FakeEngine fake("");
  auto e = start(rt, fake, {{"Hash", "64"}, {"SyzygyPath", "  "}, {"BookFile", " /books/my book.bin "}, {"", "1"},
                            {"Threads", "1"}, {"Ponder", ""}});
  EXPECT_EQ(fake.log(),
            "uci\n"
            "setoption name Threads value 2\n"
            "setoption name Hash value 64\n"
            "setoption name BookFile value  /books/my book.bin \n"
            "setoption name  value 1\n"
            "setoption name Threads value 1\n"
            "isready\n");
  EXPECT_EQ(e->name(), "Fake");
  EXPECT_EQ(e->path(), fake.path());
}

TEST(Driver, EveryOperationWritesExactlyItsBytes) {
  Runtime rt;
  FakeEngine fake(std::string("fen ") + kE4 + "\nbestmove e7e5\nfen " + kD4 + "\ninfo depth 3 score cp 9 pv d7d5\n");
  auto e = start(rt, fake);
  const std::size_t handshake = fake.log().size();
  struct Step {
    std::function<Task<void>()> run;
    std::string bytes;
  };
  const Step steps[] = {
      {[&]() -> Task<void> {
         e->set_multipv(3);
         (void)co_await e->analyze(kStart);
       },
       std::string("stop\nisready\nsetoption name Skill Level value 20\nsetoption name MultiPV value 3\n"
                   "position fen ") + kStart + "\ngo infinite\n"},
      // The analysis runs: "stop" first, its "bestmove", then the barrier.
      {[&]() -> Task<void> { (void)co_await e->bestmove(kE4, 250, 2); },
       std::string("stop\nisready\nsetoption name Skill Level value 2\nposition fen ") + kE4 + "\ngo movetime 250\n"},
      {[&]() -> Task<void> { (void)co_await e->bestmove(kE4, 1300, std::nullopt); },
       std::string("stop\nisready\nposition fen ") + kE4 + "\ngo movetime 1300\n"},
      {[&]() -> Task<void> { (void)co_await e->eval_at_depth(kD4, 12); },
       std::string("stop\nisready\nposition fen ") + kD4 + "\ngo depth 12\n"},
      {[&]() -> Task<void> { co_await e->stop(); }, "stop\n"},
      {[&]() -> Task<void> { (void)co_await e->send_line("ucinewgame"); }, "ucinewgame\n"},
      // Line counts are clamped to 1..8.
      {[&]() -> Task<void> {
         e->set_multipv(0);
         (void)co_await e->analyze(kStart);
       },
       std::string("stop\nisready\nsetoption name Skill Level value 20\nsetoption name MultiPV value 1\n"
                   "position fen ") + kStart + "\ngo infinite\n"},
      {[&]() -> Task<void> {
         e->set_multipv(200);
         (void)co_await e->analyze(kStart);
       },
       std::string("stop\nisready\nsetoption name Skill Level value 20\nsetoption name MultiPV value 8\n"
                   "position fen ") + kStart + "\ngo infinite\n"},
  };
  // After each step a barrier of our own: once its "readyok" is back the
  // fake has logged everything written before its "isready".
  std::size_t seen = handshake;
  for (const Step& s : steps) {
    rt.block_on(s.run());
    ASSERT_TRUE(rt.block_on(e->sync()).has_value());
    const std::string log = fake.log();
    EXPECT_EQ(log.substr(seen), s.bytes + "isready\n");
    seen = log.size();
  }
}

TEST(Driver, OutputLinesAreMatchedExactly) {
  Runtime rt;
  Timeouts quick;
  quick.start_ready = 500ms;
  {
    // "readyok" with a space after it is no answer; with a carriage return
    // before the line feed it is. The fake answers no "isready" itself.
    FakeEngine fake("readyok never\nstartup readyok \nstartup readyok\\r");
    auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}, quick));
    ASSERT_TRUE(e.has_value()) << e.error().text();  // the "readyok\r" passed the start
    auto again = rt.block_on((*e)->sync());
    ASSERT_FALSE(again.has_value());  // "readyok " did not count
    EXPECT_EQ(again.error().code, ErrorCode::Unresponsive);
  }
  {
    FakeEngine fake(std::string("fen ") + kStart +
                    "\nline info depth 3 score cp 7 pv e2e4\\r\nline info\nline infodepth 3 score cp 5 pv d2d4\n"
                    "line info\\tdepth 3 score cp 6 pv d2d4\nline bestmovee2e4\nline bestmove\nanswer bestmove c2c4\n");
    auto e = start(rt, fake);
    auto rx = e->subscribe();
    auto move = rt.block_on(e->bestmove(kStart, 10, std::nullopt));
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(*move, std::optional<std::string>("c2c4"));
    const Lines lines = rx.get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].cp, 7);
    EXPECT_EQ(lines[0].pv, std::vector<std::string>{"e2e4"});
  }
}

TEST(Driver, RefusesLineBreaksAndUnreadablePositionsBeforeWritingAnything) {
  Runtime rt;
  FakeEngine fake("");
  auto e = start(rt, fake);
  const std::string before = fake.log();
  for (const char* text : {"stop\nquit", "setoption name Debug Log File value /tmp/x\r", "\n"}) {
    auto r = rt.block_on(e->send_line(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::InvalidText);
  }
  auto a = rt.block_on(e->analyze("8/8/8/8/8/8/8/k7 w - - 0 1"));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "illegal position");
  auto b = rt.block_on(e->bestmove("not a position", 10, std::nullopt));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code, ErrorCode::InvalidFen);
  auto d = rt.block_on(e->eval_at_depth("k7/1P6/8/8/8/8/8/K7 w - - 0 1", 5));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code, ErrorCode::InvalidFen);
  EXPECT_EQ(fake.log(), before);

  // An option whose value would smuggle in a command stops the start.
  FakeEngine other("");
  auto s = rt.block_on(Engine::spawn("Fake", other.path(), {{"Hash", "16\nquit"}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ErrorCode::InvalidText);
  EXPECT_EQ(other.log().find("quit"), std::string::npos);
}

// A start that proves an option waits for the engine's "uciok" and checks
// the option against what the engine declared before it writes any: a
// refused one ends the start with only "uci" written and the process
// killed and reaped; one the engine declares goes out as any option does.
TEST(Driver, AStartThatProvesAnOptionChecksItAgainstTheDeclarationsFirst) {
  Runtime rt;
  const std::string declares =
      "option name Hash type spin default 16 min 1 max 1024\noption name Skill Level type spin default 20 min 0 max 20\n";
  struct Case {
    const char* what;
    std::string script;
    Engine::Option checked;
    std::optional<ErrorCode> error;  // none: started
    const char* text;                // the failure's text, or the log after "uci\n"
  };
  const Case cases[] = {
      {"a value out of range", declares, {"Hash", "0"}, ErrorCode::OptionRefused,
       "buiten het bereik 1\u20131024 van de engine"},
      {"a name not declared", declares, {"Threads", "2"}, ErrorCode::OptionRefused, "de engine kent deze optie niet"},
      {"an engine that declares nothing", "", {"Hash", "16"}, ErrorCode::OptionRefused,
       "de engine kent deze optie niet"},
      // Declarations are only what comes before "uciok".
      {"never finishes its handshake", declares + "mute", {"Hash", "16"}, ErrorCode::Unresponsive,
       "engine reageert niet"},
      {"exits on uci", declares + "exit_on uci", {"Hash", "16"}, ErrorCode::Ended, "engine is afgesloten"},
      {"declared, in another letter case and spacing", declares, {"skill  LEVEL", "3"}, std::nullopt,
       "setoption name Threads value 2\nsetoption name skill  LEVEL value 3\nisready\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine fake(c.script);
    // The silent one is given up at a short limit; the others keep the
    // program's own, as a loaded machine may need it.
    Timeouts limits;
    if (c.error == ErrorCode::Unresponsive) limits.start_ready = 500ms;
    auto s = rt.block_on(Engine::spawn("Fake", fake.path(), {c.checked}, limits, {}, c.checked));
    if (!c.error) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(fake.log(), std::string("uci\n") + c.text);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, *c.error);
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(fake.log(), "uci\n");
    EXPECT_EQ(process_state(fake.pid()), 0);  // killed and reaped
  }
}

TEST(Driver, EachAnalysisOpensAGenerationAndItsLinesCarryOnlyIt) {
  Runtime rt;
  FakeEngine fake(std::string("fen ") + kE4 +
                  "\ninfo depth 1 multipv 1 score cp 10 pv e7e5\ninfo depth 1 multipv 2 score cp 5 pv c7c5\n"
                  "fen " + kD4 + "\ninfo depth 2 score cp 20 pv d7d5\n");
  auto e = start(rt, fake);
  Observer observer(rt, e);
  e->set_multipv(2);
  auto g1 = rt.block_on(e->analyze(kE4));
  ASSERT_TRUE(g1.has_value());
  auto g2 = rt.block_on(e->analyze(kD4));
  ASSERT_TRUE(g2.has_value());
  EXPECT_EQ(*g2, *g1 + 1);
  EXPECT_EQ(e->generation(), *g2);
  ASSERT_TRUE(rt.block_on(e->sync()).has_value());  // every line of both searches is read
  auto lists = observer.finish();
  ASSERT_FALSE(lists.empty());
  for (const Lines& list : lists) {
    for (const Eval& line : list) {
      if (line.pv == std::vector<std::string>{"d7d5"}) EXPECT_EQ(line.generation, *g2);
      else EXPECT_EQ(line.generation, *g1);
    }
  }
  // The new search's first line empties the old list: one line remains.
  const Lines last = e->subscribe().get();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].cp, 20);
  EXPECT_EQ(last[0].generation, *g2);
}

}  // namespace
