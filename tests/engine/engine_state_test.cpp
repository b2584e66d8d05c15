// The engine state behind its asynchronous lock: one active engine at a
// time; replacing it drops the state's reference, and the old process ends
// when the last holder (a running analysis) lets go.
#include <gtest/gtest.h>

#include "engine/engine_list.h"
#include "fake_engine.h"

namespace {

using namespace engine;
using namespace engine::testing;
using runtime::Runtime;
using runtime::Task;

TEST(EngineState, ReplacingTheActiveEngineEndsTheOldOneWithItsLastHolder) {
  Runtime rt;
  TempDir dir;
  FakeEngine first("fen *\nhang\n"), second("");
  write_file(dir / "engines.json", "[{\"name\": \"A\", \"path\": \"" + first.path() + "\"}, {\"name\": \"B\", \"path\": \"" +
                                       second.path() + "\", \"options\": [{\"name\": \"Hash\", \"value\": \"16\"}]}]");
  runtime::AsyncMutex<EngineState> engines(rt.executor(), EngineState::load(dir / "engines.json"));

  // Starts an entry under the lock and makes it the active engine.
  auto select = [&](std::string name) -> Task<bool> {
    auto state = co_await engines.lock();
    for (const EngineConfig& c : state->configs) {
      if (c.name != name) continue;
      Engine::Options options;
      for (const auto& o : c.options) options.emplace_back(o.name, o.value);
      auto e = co_await Engine::spawn(c.name, c.path, std::move(options));
      if (!e) co_return false;
      state->active = ActiveEngine{c.name, *e};
      co_return true;
    }
    co_return false;
  };
  // Copies the active engine and releases the lock at once, as a stream does.
  auto take_active = [&]() -> Task<EngineRef> {
    auto state = co_await engines.lock();
    co_return state->active ? state->active->engine : nullptr;
  };

  ASSERT_TRUE(rt.block_on(select("A")));
  EngineRef stream = rt.block_on(take_active());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(rt.block_on(stream->analyze("8/8/8/8/8/8/8/K6k w - - 0 1")).has_value());
  const int old_pid = stream->pid();

  ASSERT_TRUE(rt.block_on(select("B")));
  EXPECT_EQ(engines.unlocked().active->name, "B");
  EXPECT_NE(engines.unlocked().active->engine->pid(), old_pid);
  EXPECT_NE(process_state(old_pid), 0);  // the stream still holds it
  stream.reset();
  // Told "quit" by its last holder, it ends in the background.
  EXPECT_TRUE(eventually([&] { return process_state(old_pid) == 0; }));
  EXPECT_NE(second.log().find("setoption name Hash value 16\n"), std::string::npos);
}

}  // namespace
