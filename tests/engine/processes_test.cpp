// How engine processes end: asked with "quit", then SIGTERM, then SIGKILL
// for one that does not go, and reaped, at the program's exit (end_all) as
// when an engine is let go (release); and nothing adopted after the exit.
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/processes.h"
#include "fake_engine.h"

namespace {

using namespace engine;
using namespace engine::testing;
using runtime::Runtime;

// Shorter than the program's own grace, yet long enough that an engine
// that reads "quit" has gone by itself before its SIGTERM also on a busy
// machine.
constexpr EngineProcesses::Grace kGrace{2000ms, 4000ms};

// A fake engine started as the driver starts one, told to search, and
// waited for until it has read that: one that freezes on its search then
// no longer reads anything.
struct Started {
  runtime::Child child;
  int pid;
};

Started start_searching(Runtime& rt, const FakeEngine& fake) {
  auto child = runtime::start_child(rt.executor(), fake.path(), {});
  if (!child) throw std::runtime_error("start failed: " + child.error().message());
  const std::string go = "uci\ngo infinite\n";
  if (::write(child->in.native_handle(), go.data(), go.size()) != static_cast<ssize_t>(go.size()))
    throw std::runtime_error("write failed");
  if (!eventually([&] { return fake.log().ends_with("go infinite\n"); })) throw std::runtime_error(fake.log());
  const int pid = child->process.pid();
  return Started{*std::move(child), pid};
}

struct Case {
  const char* what;
  const char* script;
  bool quit_read;  // it reads "quit" and goes by itself
  bool termed;     // it ends by SIGTERM (which it logs)
};

const Case kCases[] = {
    {"reads its input", "term log\nfen *\ninfo depth 1 score cp 1 pv e2e4", true, false},
    {"stopped reading", "term log\nfreeze_after 0", false, true},
    {"stopped reading and ignores SIGTERM", "term ignore\nfreeze_after 0", false, false},
};

TEST(EngineProcesses, AtTheExitEveryProcessIsEndedAndReapedAndLaterOnesAreKilledAtOnce) {
  Runtime rt;
  EngineProcesses registry(kGrace);
  std::vector<std::unique_ptr<FakeEngine>> fakes;
  std::vector<Started> started;
  for (const Case& c : kCases) {
    fakes.push_back(std::make_unique<FakeEngine>(c.script));
    started.push_back(start_searching(rt, *fakes.back()));
    // Its holder still has it: nobody let it go before the exit.
    ASSERT_TRUE(registry.adopt(std::move(started.back().child.process), started.back().child.in.native_handle()));
  }
  registry.end_all();  // returns once they are reaped
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process_state(started[i].pid), 0);
    const std::string log = fakes[i]->log();
    EXPECT_EQ(log.ends_with("quit\n"), c.quit_read) << log;
    EXPECT_EQ(log.find("SIGTERM") != std::string::npos, c.termed) << log;
  }

  FakeEngine late("fen *\nbestmove e2e4");
  Started after = start_searching(rt, late);
  EXPECT_FALSE(registry.adopt(std::move(after.child.process), after.child.in.native_handle()));
  EXPECT_EQ(process_state(after.pid), 0);
}

TEST(EngineProcesses, AProcessLetGoEndsInTheBackgroundAndAKilledOneAtOnce) {
  Runtime rt;
  EngineProcesses registry(kGrace);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeEngine fake(c.script);
    Started s = start_searching(rt, fake);
    auto id = registry.adopt(std::move(s.child.process), s.child.in.native_handle());
    ASSERT_TRUE(id);
    EXPECT_FALSE(registry.exited(*id));
    registry.release(*id);
    s.child.in.close();  // as the engine's input closes after its release
    EXPECT_TRUE(eventually([&] { return process_state(s.pid) == 0; }));
    EXPECT_TRUE(registry.exited(*id));
    EXPECT_EQ(fake.log().find("SIGTERM") != std::string::npos, c.termed) << fake.log();
  }
  FakeEngine hung("term ignore\nfreeze_after 0");
  Started s = start_searching(rt, hung);
  auto id = registry.adopt(std::move(s.child.process), s.child.in.native_handle());
  ASSERT_TRUE(id);
  registry.kill(*id);
  EXPECT_EQ(process_state(s.pid), 0);
}

}  // namespace
