// The engine routes on the fake UCI engine: the list, adding, choosing,
// options with restarts, and engine moves at the eight levels.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "core/fen_services.h"
#include "engine/engine.h"
#include "engine/engine_list.h"
#include "engine/fake_engine.h"
#include "server_fixture.h"

namespace server {
namespace {

using engine::testing::FakeEngine;
using testing::json;
using testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// What a fake standing in for Stockfish declares in its handshake: an
// option is kept only when the engine declares it.
const std::string kDeclares =
    "option name Threads type spin default 1 min 1 max 1024\n"
    "option name Hash type spin default 16 min 1 max 33554432\n"
    "option name Clear Hash type button\n"
    "option name Ponder type check default false\n"
    "option name MultiPV type spin default 1 min 1 max 500\n"
    "option name Skill Level type spin default 20 min 0 max 20\n"
    "option name Move Overhead type spin default 10 min 0 max 5000\n"
    "option name SyzygyPath type string default <empty>\n"
    "option name Analysis Contempt type combo default Both var Off var White var Black var Both\n";

struct Engines : testing::StateFixture {
  // The active engine's process id, -1 without one.
  int active_pid() {
    auto engines = state->engines.try_lock();
    EXPECT_TRUE(engines.has_value());
    return engines && (*engines)->active ? (*engines)->active->engine->pid() : -1;
  }
  std::vector<engine::EngineConfig> saved() { return engine::load_engine_configs(root / "engines.json"); }
  // A request answered later, on the runtime, with the moment it was answered.
  struct Answered {
    RouteResult result;
    std::chrono::steady_clock::time_point at;
  };
  static runtime::Task<Answered> timed(Shared state, std::string method, std::string path, json body) {
    RouteResult r = co_await dispatch(std::move(state), std::move(method), std::move(path), std::move(body));
    co_return Answered{std::move(r), std::chrono::steady_clock::now()};
  }
  std::future<Answered> begin(const std::string& method, const std::string& path, const json& body) {
    return boost::asio::co_spawn(rt.executor(), timed(state, method, path, json::parse(body.dump())),
                                 boost::asio::use_future);
  }
  void add(const std::string& name, const std::string& path) {
    ok("POST", "/api/engines/add", json{{"name", name}, {"path", path}});
  }
  // Short limits for engines that hang; starting keeps the program's own,
  // since a loaded machine can take seconds to start one.
  void quick_limits() {
    auto engines = state->engines.try_lock();
    ASSERT_TRUE(engines.has_value());
    (*engines)->timeouts.stopped_bestmove = 500ms;
    (*engines)->timeouts.barrier_ready = 1s;
  }
  std::string file() { return testing::read_file(root / "engines.json"); }
  ~Engines() {
    // Engines are dropped before the runtime goes.
    auto engines = state->engines.try_lock();
    if (engines) (*engines)->active.reset();
  }
};

TEST(EngineRoutes, ListAddAndSelect) {
  Engines f;
  FakeEngine fake("fen *\nbestmove e2e4");
  json list = f.ok("GET", "/api/engines");
  EXPECT_EQ(list["active"], nullptr);
  EXPECT_EQ(list["engines"], json::array());
  json detected = json::array();
  for (const auto& c : engine::detect_engines({})) detected.push_back(engine::engine_config_json(c));
  EXPECT_EQ(list["detected"], detected);

  // Adding: names and paths as sent, blanks refused, the path must exist as written.
  EXPECT_EQ(f.failure("POST", "/api/engines/add", json{{"name", " "}, {"path", fake.path()}}), "naam en pad verplicht");
  EXPECT_EQ(f.failure("POST", "/api/engines/add", json{{"name", "x"}, {"path", ""}}), "naam en pad verplicht");
  EXPECT_EQ(f.failure("POST", "/api/engines/add", json{{"name", "x"}, {"path", " " + fake.path()}}),
            "pad bestaat niet:  " + fake.path());
  EXPECT_EQ(f.failure("POST", "/api/engines/add", json{{"path", fake.path()}}), "veld ontbreekt: name");
  // Only a file that can be run: told at once, in Dutch, not at the first start.
  const std::string plain = (f.root / "engines.txt").string();
  testing::write_file(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  for (const std::string& path : {plain, f.root.string(), std::string("/dev/null")}) {
    EXPECT_EQ(f.failure("POST", "/api/engines/add", json{{"name", "x"}, {"path", path}}),
              "geen uitvoerbaar bestand: " + path);
  }
  EXPECT_FALSE(std::filesystem::exists(f.root / "engines.json"));
  f.add(" Fake ", fake.path());
  f.add(" Fake ", "/bin/sh");  // the name exists: nothing changes
  EXPECT_EQ(f.saved(), (std::vector<engine::EngineConfig>{{" Fake ", fake.path(), {}}}));

  EXPECT_EQ(f.failure("POST", "/api/engines/select", json{{"name", "Fake"}}), "onbekende engine");
  f.ok("POST", "/api/engines/select", json{{"name", " Fake "}});
  const int pid = f.active_pid();
  EXPECT_GT(pid, 0);
  f.ok("POST", "/api/engines/select", json{{"name", " Fake "}});  // already active: not restarted
  EXPECT_EQ(f.active_pid(), pid);
  EXPECT_EQ(f.ok("GET", "/api/engines")["active"], " Fake ");

  // A start that fails keeps the active engine.
  FakeEngine gone("");
  f.add("gone", gone.path());
  ::chmod(gone.path().c_str(), 0644);
  const std::string why = f.failure("POST", "/api/engines/select", json{{"name", "gone"}});
  EXPECT_TRUE(why.starts_with("kon engine niet starten: ")) << why;
  EXPECT_EQ(f.active_pid(), pid);
}

TEST(EngineRoutes, SetoptSavesAndRestartsOnlyTheActiveEngine) {
  Engines f;
  FakeEngine fake(kDeclares + "fen *\nbestmove e2e4");
  FakeEngine other(kDeclares + "fen *\nbestmove e2e4");
  f.add("a", fake.path());
  f.add("b", other.path());
  f.ok("POST", "/api/engines/select", json{{"name", "a"}});
  const int pid = f.active_pid();

  // Not active: tried with the option (a search, then "quit"), then saved;
  // the active engine stays.
  f.ok("POST", "/api/engines/setopt", json{{"engine", "b"}, {"name", "Hash"}, {"value", " 64 "}});
  EXPECT_EQ(f.saved()[1].options, (std::vector<engine::EngineOption>{{"Hash", "64"}}));
  EXPECT_EQ(f.active_pid(), pid);
  EXPECT_TRUE(eventually([&] { return other.log().ends_with("go movetime 50\nquit\n"); })) << other.log();
  EXPECT_NE(other.log().find("setoption name Hash value 64\n"), std::string::npos);
  // A removal the engine does not survive (it now dies at every search) is
  // not kept either, and says which option it would have removed.
  other.set_script("exit_on_go_after isready\nfen *\nbestmove e2e4");
  EXPECT_EQ(f.failure("POST", "/api/engines/setopt", json{{"engine", "b"}, {"name", "hash"}}),
            "zonder hash: engine is afgesloten");
  EXPECT_EQ(f.saved()[1].options, (std::vector<engine::EngineOption>{{"Hash", "64"}}));
  other.set_script(kDeclares + "fen *\nbestmove e2e4");

  // Active: restarted with the option; an empty value removes it in any letter case.
  f.ok("POST", "/api/engines/setopt", json{{"engine", "a"}, {"name", "Hash"}, {"value", "32"}});
  EXPECT_NE(f.active_pid(), pid);
  EXPECT_NE(fake.log().find("setoption name Hash value 32\n"), std::string::npos);
  f.ok("POST", "/api/engines/setopt", json{{"engine", "a"}, {"name", "hash"}});
  EXPECT_TRUE(f.saved()[0].options.empty());

  // WeightsFile must name a file; another string option takes any value.
  EXPECT_EQ(f.failure("POST", "/api/engines/setopt", json{{"engine", "a"}, {"name", "weightsFILE"}, {"value", "/no/x"}}),
            "bestand bestaat niet: /no/x");
  f.ok("POST", "/api/engines/setopt", json{{"engine", "b"}, {"name", "SyzygyPath"}, {"value", "/no/x"}});
  EXPECT_EQ(f.failure("POST", "/api/engines/setopt", json{{"engine", "c"}, {"name", "Hash"}}), "onbekende engine");

  // A restart that fails keeps the list as it was and the old process running.
  const int before = f.active_pid();
  ::chmod(fake.path().c_str(), 0644);
  const std::string file = testing::read_file(f.root / "engines.json");
  const std::string why =
      f.failure("POST", "/api/engines/setopt", json{{"engine", "a"}, {"name", "Threads"}, {"value", "1"}});
  EXPECT_TRUE(why.starts_with("kon engine niet herstarten: ")) << why;
  EXPECT_EQ(testing::read_file(f.root / "engines.json"), file);
  EXPECT_EQ(f.active_pid(), before);
}

TEST(EngineRoutes, EngineMovesAtTheEightLevels) {
  Engines f;
  FakeEngine fake("fen *\nbestmove e2e4");
  EXPECT_EQ(f.failure("POST", "/api/engine_move", json{{"fen", kStart}}), "geen actieve engine");
  f.add("fake", fake.path());
  f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
  struct Case {
    json level;  // null: absent
    int skill;
    int ms;
  } cases[] = {{0, 2, 250},  {1, 2, 250},    {2, 5, 400},     {3, 7, 550},    {4, 10, 700},
               {5, 12, 850}, {6, 15, 1000},  {7, 17, 1150},   {8, 20, 1300},  {20, 20, 1300},
               {nullptr, 20, 1300},          {-3, 20, 1300},  {"2", 20, 1300}, {4294967298ull, 5, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.dump());
    json body{{"fen", kStart}};
    // As the page's text reads: a non-negative number is an unsigned one.
    if (!c.level.is_null()) body["level"] = json::parse(c.level.dump());
    const json answer = f.ok("POST", "/api/engine_move", body);
    EXPECT_EQ(answer, json({{"fen", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"},
                            {"over", false},
                            {"result", nullptr},
                            {"san", "e4"},
                            {"uci", "e2e4"}}));
    const std::string log = fake.log();
    const std::string tail = log.substr(log.rfind("setoption name Skill Level"));
    EXPECT_EQ(tail, fmt::format("setoption name Skill Level value {}\nposition fen {}\ngo movetime {}\n", c.skill,
                                kStart, c.ms));
  }
}

TEST(EngineRoutes, EngineMoveAnswersAndFailures) {
  const std::string mate_fen = "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1";
  Engines f;
  FakeEngine fake("fen " + std::string(mate_fen) + "\nbestmove a1a8\n" +
                  "fen 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1\nbestmove (none)\n" +
                  "fen 8/8/8/8/8/8/8/K6k w - - 0 1\nbestmove a1a3\n");
  f.add("fake", fake.path());
  f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
  const json mate = f.ok("POST", "/api/engine_move", json{{"fen", mate_fen}, {"level", 3}});
  EXPECT_EQ(mate["over"], true);
  EXPECT_EQ(mate["result"], "1-0");
  EXPECT_EQ(mate["san"], "Ra8#");
  EXPECT_EQ(f.failure("POST", "/api/engine_move", json{{"fen", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}, {"level", 1}}),
            "engine gaf geen zet");
  EXPECT_EQ(f.failure("POST", "/api/engine_move", json{{"fen", "8/8/8/8/8/8/8/K6k w - - 0 1"}, {"level", 1}}),
            "engine-zet ongeldig");
  EXPECT_EQ(f.failure("POST", "/api/engine_move", json{{"fen", "onzin"}, {"level", 1}}), "engine-zet ongeldig");
  EXPECT_EQ(f.failure("POST", "/api/engine_move", json{{"level", 1}}), "veld ontbreekt: fen");
}

// Engines that break while they start or once they run. Each case runs on
// a state of its own with a working engine active, all at once (the slow
// ones take the real handshake limit of 10 s): the hostile request fails
// with its Dutch text within its limit, the working engine stays active,
// a half-started process is killed and reaped, and while the slow ones
// wait, the engine list and another route answer.
TEST(EngineRoutes, HostileEnginesFailInTimeWhileTheOtherRoutesAnswer) {
  using std::chrono::steady_clock;
  constexpr auto kStartLimit = 10s;
  // Room for a loaded machine beyond each limit.
  constexpr auto kSlack = 5s;
  enum class Op { Select, Setopt, Move };
  struct Case {
    const char* what;
    std::string script;  // the fake's script; "" for a program that is no engine at all
    Op op;
    std::string error;
    std::chrono::milliseconds limit;  // 0: fails at once
    const char* waiting_for;          // what the fake has read while the request waits
  };
  const std::vector<Case> cases = {
      {"exits at once", "", Op::Select, "kon engine niet starten: engine is afgesloten", 0ms, nullptr},
      {"not executable", "fen *\nbestmove e2e4", Op::Select, "kon engine niet starten: Permission denied", 0ms,
       nullptr},
      {"prints garbage", "startup \\xff\\xfe ruis", Op::Select,
       "kon engine niet starten: engine stuurt onleesbare uitvoer", 0ms, nullptr},
      {"never answers", "mute", Op::Select, "kon engine niet starten: engine reageert niet", kStartLimit, "isready\n"},
      {"uciok but never readyok", "readyok never", Op::Select, "kon engine niet starten: engine reageert niet",
       kStartLimit, "isready\n"},
      {"floods its output", "readyok never\nchatter info string ruis ruis ruis", Op::Select,
       "kon engine niet starten: engine reageert niet", kStartLimit, "isready\n"},
      {"falls silent on a restart", kDeclares + "readyok never", Op::Setopt,
       "kon engine niet herstarten: Hash=16: engine reageert niet",
       kStartLimit, "setoption name Hash value 16\nisready\n"},
      {"never sends bestmove", "fen *\nhang", Op::Move, "engine gaf geen zet", 250ms + 5s, "go movetime 250\n"},
  };
  struct Run {
    const Case* c;
    std::unique_ptr<Engines> f;
    std::unique_ptr<FakeEngine> good;
    std::unique_ptr<FakeEngine> hostile;
    int good_pid = 0;
    steady_clock::time_point sent;
    std::future<Engines::Answered> answer;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    Run r{&c, std::make_unique<Engines>(), std::make_unique<FakeEngine>("fen *\nbestmove e2e4"), nullptr, 0, {}, {}};
    Engines& f = *r.f;
    f.add("goed", r.good->path());
    f.ok("POST", "/api/engines/select", json{{"name", "goed"}});
    r.good_pid = f.active_pid();
    std::string path;
    if (c.op == Op::Setopt) {
      r.good->set_script(c.script);  // its restart meets this script
    } else if (c.script.empty()) {
      path = (f.root / "geen-engine").string();
      testing::write_file(path, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    } else {
      r.hostile = std::make_unique<FakeEngine>(c.script);
      path = r.hostile->path();
    }
    if (!path.empty()) f.add("vijand", path);
    // Added while it could be run; no longer so when it is chosen.
    if (c.what == std::string("not executable")) ::chmod(path.c_str(), 0644);
    if (c.op == Op::Move) f.ok("POST", "/api/engines/select", json{{"name", "vijand"}});
    r.sent = steady_clock::now();
    switch (c.op) {
      case Op::Select: r.answer = f.begin("POST", "/api/engines/select", json{{"name", "vijand"}}); break;
      case Op::Setopt:
        r.answer = f.begin("POST", "/api/engines/setopt", json{{"engine", "goed"}, {"name", "Hash"}, {"value", "16"}});
        break;
      case Op::Move: r.answer = f.begin("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}}); break;
    }
    runs.push_back(std::move(r));
  }
  // While the slow ones wait.
  for (Run& r : runs) {
    const Case& c = *r.c;
    if (!c.waiting_for) continue;
    SCOPED_TRACE(c.what);
    Engines& f = *r.f;
    const FakeEngine& fake = r.hostile ? *r.hostile : *r.good;
    ASSERT_TRUE(eventually([&] { return fake.log().ends_with(c.waiting_for); })) << fake.log();
    const json list = f.ok("GET", "/api/engines");
    EXPECT_EQ(list["active"], c.op == Op::Move ? "vijand" : "goed");
    f.ok("GET", "/api/sacrifices/eval/progress");
    EXPECT_NE(r.answer.wait_for(0s), std::future_status::ready) << "answered before the probes";
  }
  for (Run& r : runs) {
    const Case& c = *r.c;
    SCOPED_TRACE(c.what);
    Engines& f = *r.f;
    const FakeEngine& fake = r.hostile ? *r.hostile : *r.good;
    ASSERT_EQ(r.answer.wait_for(testing::kPatience), std::future_status::ready);
    const Engines::Answered answered = r.answer.get();
    const RouteResult& result = answered.result;
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error(), c.error);
    EXPECT_LE(answered.at - r.sent, c.limit + kSlack);
    if (c.op != Op::Move) {
      EXPECT_EQ(f.active_pid(), r.good_pid);
      EXPECT_EQ(f.ok("GET", "/api/engines")["active"], "goed");
    }
    if (c.waiting_for && c.op != Op::Move) {
      EXPECT_TRUE(eventually([&] { return engine::testing::process_state(fake.pid()) == 0; }));
    }
    if (c.op == Op::Setopt) {
      EXPECT_TRUE(f.saved()[0].options.empty());  // not kept: the engine did not survive it
    }
  }
}

// A move asked for while a start is under way is the engine's being
// started, not the one before it: the user chose that engine first. The
// new engine's program waits for a gate file before it begins to speak.
TEST(EngineRoutes, AMoveAskedForDuringAStartWaitsForTheEngineBeingStarted) {
  Engines f;
  FakeEngine before("fen *\nbestmove d2d4");
  FakeEngine chosen("fen *\nbestmove e2e4");
  const auto gate = f.root / "gate";
  const auto begun = f.root / "begun";
  const auto wrapper = (f.root / "langzaam").string();
  testing::write_file(wrapper, "#!/bin/sh\ntouch '" + begun.string() + "'\nwhile [ ! -e '" + gate.string() +
                                  "' ]; do sleep 0.01; done\nexec '" + chosen.path() + "'\n");
  ::chmod(wrapper.c_str(), 0755);
  f.add("voor", before.path());
  f.add("gekozen", wrapper);
  f.ok("POST", "/api/engines/select", json{{"name", "voor"}});
  auto select = f.begin("POST", "/api/engines/select", json{{"name", "gekozen"}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(begun); }));
  auto move = f.begin("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}});
  EXPECT_EQ(f.ok("GET", "/api/engines")["active"], "voor");  // the list answers meanwhile
  EXPECT_NE(move.wait_for(0s), std::future_status::ready);
  testing::write_file(gate, "");
  const auto selected = select.get().result;
  ASSERT_TRUE(selected.has_value()) << selected.error();
  const auto moved = move.get().result;
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->value()["uci"], "e2e4");
}

// An option whose name or value could end the engine's command line is
// refused before anything is written: the list file keeps its bytes and
// the engine runs on. A list that already holds one (an older version
// wrote it) loads without it.
TEST(EngineRoutes, AnOptionWithALineBreakOrControlCharacterIsRefusedAndNotSaved) {
  Engines f;
  FakeEngine fake(kDeclares + "fen *\nbestmove e2e4");
  f.add("a", fake.path());
  f.ok("POST", "/api/engines/setopt", json{{"engine", "a"}, {"name", "Hash"}, {"value", "32"}});
  f.ok("POST", "/api/engines/select", json{{"name", "a"}});
  const int pid = f.active_pid();
  const std::string file = testing::read_file(f.root / "engines.json");
  const std::string name_refused = "optienaam bevat een regeleinde of stuurteken";
  const std::string value_refused = "optiewaarde bevat een regeleinde of stuurteken";
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Hash\nquit", "1", name_refused},         {"Hash\rquit", "1", name_refused},
      {std::string("Ha\0sh", 5), "1", name_refused}, {"Hash\x1b[2J", "1", name_refused},
      {"Hash\x7f", "1", name_refused},           {"Hash\u0085", "1", name_refused},
      {"Hash", "1\nquit", value_refused},        {"Hash", "1\tquit", value_refused},
      {"WeightsFile", "/x\n/y", value_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.name).dump() + " " + json(c.value).dump());
    EXPECT_EQ(f.failure("POST", "/api/engines/setopt", json{{"engine", "a"}, {"name", c.name}, {"value", c.value}}),
              c.error);
    EXPECT_EQ(testing::read_file(f.root / "engines.json"), file);
  }
  // A value whose line break is only surrounding white space is trimmed away.
  f.ok("POST", "/api/engines/setopt", json{{"engine", "a"}, {"name", "Hash"}, {"value", " 64\n"}});
  EXPECT_EQ(f.saved()[0].options, (std::vector<engine::EngineOption>{{"Hash", "64"}}));
  EXPECT_NE(f.active_pid(), pid);
  EXPECT_EQ(f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}})["uci"], "e2e4");
}

// Choosing the engine that is active already keeps it while it answers and
// starts it afresh when its process has gone or hangs; a move that finds it
// gone or hung plays on a fresh one. Nothing is left of a broken process.
TEST(EngineRoutes, AnActiveEngineThatHasGoneOrHangsIsStartedAfreshByTheNextChoiceOrMove) {
  Engines f;
  f.quick_limits();
  const std::string healthy = "fen *\nbestmove e2e4";
  FakeEngine fake(healthy);
  f.add("fake", fake.path());
  f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
  int pid = f.active_pid();
  f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
  EXPECT_EQ(f.active_pid(), pid);  // it answers: kept

  const auto gone = [](int p) { return eventually([&] { return engine::testing::process_state(p) == 0; }); };
  // Killed: chosen again, it is started afresh.
  fake.set_script("freeze_after 0\n" + healthy);  // the next process hangs in its first search
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
  EXPECT_NE(f.active_pid(), pid);
  EXPECT_TRUE(gone(pid));

  // Hung in a search: chosen again, its "isready" goes unanswered; it is
  // given up and started afresh, and the move it was thinking about ends
  // with why.
  pid = f.active_pid();
  fake.set_script(healthy);
  auto move = f.begin("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}});
  ASSERT_TRUE(eventually([&] { return fake.log().ends_with("go movetime 250\n"); }));
  f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
  EXPECT_NE(f.active_pid(), pid);
  EXPECT_TRUE(gone(pid));
  const RouteResult moved = move.get().result;
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "engine reageert niet");

  // A move finds the engine killed and plays on a fresh one.
  pid = f.active_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}})["uci"], "e2e4");
  EXPECT_NE(f.active_pid(), pid);
  EXPECT_TRUE(gone(pid));
}

// An option value that the engine does not survive, at its handshake or at
// its first search, is not kept, whether the engine runs (its restart) or
// not (a trial start): the answer names the option and says why,
// engines.json keeps its bytes, the list its old options, the running
// engine plays on, and the engine still starts and plays.
TEST(EngineRoutes, AnOptionTheEngineDoesNotSurviveIsNotKept) {
  struct Case {
    const char* what;
    const char* script;
    const char* value;
    bool active;
    const char* error;
  } cases[] = {
      {"exits on the option", "exit_on setoption name Hash value 99", "99", true,
       "kon engine niet herstarten: Hash=99: engine is afgesloten"},
      {"exits at its first search", "exit_on_go_after setoption name Hash value 98", "98", true,
       "kon engine niet herstarten: Hash=98: engine is afgesloten"},
      {"not running, exits on the option", "exit_on setoption name Hash value 99", "99", false,
       "Hash=99: engine is afgesloten"},
      {"not running, exits at its first search", "exit_on_go_after setoption name Hash value 98", "98", false,
       "Hash=98: engine is afgesloten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engines f;
    FakeEngine running("fen *\nbestmove d2d4");
    FakeEngine fake(std::string(c.script) + "\n" + kDeclares + "fen *\nbestmove e2e4");
    f.add("fake", fake.path());
    f.add("running", running.path());
    f.ok("POST", "/api/engines/select", json{{"name", c.active ? "fake" : "running"}});
    f.ok("POST", "/api/engines/setopt", json{{"engine", "fake"}, {"name", "Hash"}, {"value", "32"}});
    const int pid = f.active_pid();
    const std::string file = f.file();
    EXPECT_EQ(f.failure("POST", "/api/engines/setopt", json{{"engine", "fake"}, {"name", "Hash"}, {"value", c.value}}),
              c.error);
    EXPECT_EQ(f.file(), file);
    EXPECT_EQ(f.ok("GET", "/api/engines")["engines"][0]["options"], json::parse(R"([{"name":"Hash","value":"32"}])"));
    EXPECT_EQ(f.active_pid(), pid);
    EXPECT_EQ(f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}})["uci"], c.active ? "e2e4" : "d2d4");
    f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
    if (c.active) {
      EXPECT_EQ(f.active_pid(), pid);
    }
    EXPECT_EQ(f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}})["uci"], "e2e4");
  }
}

// Engines read "setoption name N value V" by splitting at the word "value"
// and trim the name: a name that would arrive as another one is refused
// before anything is written.
TEST(EngineRoutes, AnOptionNameThatWouldReachTheEngineAsAnotherIsRefused) {
  Engines f;
  FakeEngine fake(kDeclares + "option name values type string\nfen *\nbestmove e2e4");
  f.add("fake", fake.path());
  f.ok("POST", "/api/engines/select", json{{"name", "fake"}});
  const int pid = f.active_pid();
  const std::string file = f.file();
  const std::string word = "optienaam bevat het woord value";
  const std::string blank = "optienaam begint of eindigt met een spatie";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Hash value 64", word}, {"value", word},  {"Hash value", word}, {" Hash", blank},
      {"Hash ", blank},        {"Hash\u00a0", blank}, {"Move Overhead", ""}, {"values", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json body{{"engine", "fake"}, {"name", c.name}, {"value", "1"}};
    if (c.error.empty()) {
      f.ok("POST", "/api/engines/setopt", body);
      continue;
    }
    EXPECT_EQ(f.failure("POST", "/api/engines/setopt", body), c.error);
    EXPECT_EQ(f.file(), file);
    EXPECT_EQ(f.active_pid(), pid);
  }
  EXPECT_NE(fake.log().find("setoption name Move Overhead value 1\n"), std::string::npos);
}

// An option the engine does not declare in its handshake, or a value
// outside what it declares, is refused naming what the engine allows,
// whether the engine runs (its restart's handshake tells) or not (the
// trial start's does): engines.json keeps its bytes, the running engine
// stays, and the refused line never reaches the engine. Names match in
// any letter case; a value within the declaration is kept; an option the
// engine does not know that an older version kept can still be removed.
TEST(EngineRoutes, AnOptionOrValueTheEngineDoesNotDeclareIsRefusedAndNotSaved) {
  struct Refused {
    const char* name;
    const char* value;
    const char* error;
  };
  const Refused refused[] = {
      {"Foo", "1", "Foo=1: de engine kent deze optie niet"},
      {"Threads", "-1", "Threads=-1: buiten het bereik 1\u20131024 van de engine"},
      {"Threads", " 2000 ", "Threads=2000: buiten het bereik 1\u20131024 van de engine"},
      {"MultiPV", "0", "MultiPV=0: buiten het bereik 1\u2013500 van de engine"},
      {"Skill Level", "99", "Skill Level=99: buiten het bereik 0\u201320 van de engine"},
      {"Hash", "abc", "Hash=abc: geen geheel getal; de engine verwacht 1\u201333554432"},
      {"Ponder", "maybe", "Ponder=maybe: alleen true of false"},
      {"Analysis Contempt", "Everyone", "Analysis Contempt=Everyone: alleen Off, White, Black of Both"},
      {"Clear Hash", "true", "Clear Hash=true: een knop van de engine, zonder waarde"},
  };
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "not active");
    Engines f;
    FakeEngine fake(kDeclares + "fen *\nbestmove e2e4");
    FakeEngine running("fen *\nbestmove d2d4");
    f.add("fake", fake.path());
    f.add("running", running.path());
    f.ok("POST", "/api/engines/setopt", json{{"engine", "fake"}, {"name", "Hash"}, {"value", "32"}});
    f.ok("POST", "/api/engines/select", json{{"name", active ? "fake" : "running"}});
    const int pid = f.active_pid();
    const std::string file = f.file();
    for (const Refused& c : refused) {
      SCOPED_TRACE(std::string(c.name) + "=" + c.value);
      EXPECT_EQ(
          f.failure("POST", "/api/engines/setopt", json{{"engine", "fake"}, {"name", c.name}, {"value", c.value}}),
          c.error);
      EXPECT_EQ(f.file(), file);
      EXPECT_EQ(f.active_pid(), pid);
      const std::string value(base::trim(c.value));
      EXPECT_EQ(fake.log().find("setoption name " + std::string(c.name) + " value " + value + "\n"),
                std::string::npos);
    }
    EXPECT_EQ(f.ok("GET", "/api/engines")["engines"][0]["options"], json::parse(R"([{"name":"Hash","value":"32"}])"));
    EXPECT_EQ(f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}})["uci"], active ? "e2e4" : "d2d4");

    // What the engine declares is kept, its name as sent.
    const std::pair<const char*, const char*> taken[] = {
        {"threads", "4"}, {"Skill Level", "0"}, {"Ponder", "true"}, {"Analysis Contempt", "Off"},
        {"SyzygyPath", "/no/x"}};
    for (const auto& [name, value] : taken)
      f.ok("POST", "/api/engines/setopt", json{{"engine", "fake"}, {"name", name}, {"value", value}});
    EXPECT_EQ(f.saved()[0].options, (std::vector<engine::EngineOption>{{"Hash", "32"},
                                                                        {"threads", "4"},
                                                                        {"Skill Level", "0"},
                                                                        {"Ponder", "true"},
                                                                        {"Analysis Contempt", "Off"},
                                                                        {"SyzygyPath", "/no/x"}}));
    EXPECT_NE(fake.log().find("setoption name Analysis Contempt value Off\n"), std::string::npos);

    // An option it does not know, from an older list, goes by removal.
    {
      auto engines = f.state->engines.try_lock();
      ASSERT_TRUE(engines.has_value());
      (*engines)->configs[0].options.push_back({"Foo", "1"});
      engine::save_engine_configs(**engines);
    }
    f.ok("POST", "/api/engines/setopt", json{{"engine", "fake"}, {"name", "FOO"}});
    EXPECT_EQ(f.saved()[0].options.size(), 6u);
    EXPECT_EQ(f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}})["uci"], active ? "e2e4" : "d2d4");
  }
}

// Values that Stockfish rejects or cannot use: whatever each does to it,
// afterwards the engine can be chosen and plays, and a change that failed
// left engines.json as it was.
TEST(EngineRoutesStockfish, ValuesStockfishRejectsLeaveItSelectableAndPlaying) {
  constexpr const char* kStockfish = "/usr/games/stockfish";
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  Engines f;
  f.add("sf", kStockfish);
  f.ok("POST", "/api/engines/select", json{{"name", "sf"}});
  const std::pair<std::string, std::string> cases[] = {
      {"Hash", "abc"}, {"Hash", std::string(100, '9')}, {"Threads", "0"}, {"Hash value 64", "1"}};
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value.substr(0, 12));
    const std::string file = f.file();
    const RouteResult set =
        f.call("POST", "/api/engines/setopt", json{{"engine", "sf"}, {"name", name}, {"value", value}});
    if (!set) {
      EXPECT_EQ(f.file(), file) << set.error();
    }
    f.ok("POST", "/api/engines/select", json{{"name", "sf"}});
    const json move = f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}});
    EXPECT_TRUE(core::apply_uci(kStart, move.value("uci", "")).has_value()) << move.dump();
  }
}

// A second Stockfish that does not run is tried with each value before it
// is saved. Stockfish would die at once on a number it cannot read (its
// trial's handshake refuses that before it is sent) and dies on a network
// file it cannot load at its first search: each is refused with the
// option named, engines.json keeps its bytes, and that Stockfish still
// starts and plays; a value it takes is saved.
TEST(EngineRoutesStockfish, ValuesAStockfishThatDoesNotRunDiesOnAreNotKept) {
  constexpr const char* kStockfish = "/usr/games/stockfish";
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  Engines f;
  const std::string text = (f.root / "notes.txt").string();
  testing::write_file(text, "not a network\n");
  f.add("sf", kStockfish);
  f.add("sf2", kStockfish);
  f.ok("POST", "/api/engines/select", json{{"name", "sf"}});
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"Hash", "abc", "Hash=abc: geen geheel getal; de engine verwacht 1\u201333554432"},
      {"Threads", "abc", "Threads=abc: geen geheel getal; de engine verwacht 1\u20131024"},
      {"EvalFile", text, "EvalFile=" + text + ": engine is afgesloten"},
  };
  for (const auto& [name, value, error] : cases) {
    SCOPED_TRACE(name + "=" + value);
    const int pid = f.active_pid();
    const std::string file = f.file();
    EXPECT_EQ(f.failure("POST", "/api/engines/setopt", json{{"engine", "sf2"}, {"name", name}, {"value", value}}),
              error);
    EXPECT_EQ(f.file(), file);
    EXPECT_EQ(f.ok("GET", "/api/engines")["engines"][1]["options"], json::array());
    EXPECT_EQ(f.active_pid(), pid);
    f.ok("POST", "/api/engines/select", json{{"name", "sf2"}});
    const json move = f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}});
    EXPECT_TRUE(core::apply_uci(kStart, move.value("uci", "")).has_value()) << move.dump();
    f.ok("POST", "/api/engines/select", json{{"name", "sf"}});
  }
  f.ok("POST", "/api/engines/setopt", json{{"engine", "sf2"}, {"name", "Hash"}, {"value", "16"}});
  EXPECT_EQ(f.saved()[1].options, (std::vector<engine::EngineOption>{{"Hash", "16"}}));
}

// The values Stockfish itself refuses or drops without a word ("No such
// option", or a value outside its declared range or type) are refused with
// what its handshake declares, on the Stockfish that runs and on one that
// does not: engines.json keeps its bytes, the running Stockfish stays and
// plays, and a value it declares is kept.
TEST(EngineRoutesStockfish, WhatStockfishDoesNotDeclareIsRefusedNamingWhatItAllows) {
  constexpr const char* kStockfish = "/usr/games/stockfish";
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Threads", "-1", "Threads=-1: buiten het bereik 1\u20131024 van de engine"},
      {"MultiPV", "0", "MultiPV=0: buiten het bereik 1\u2013500 van de engine"},
      {"Skill Level", "99", "Skill Level=99: buiten het bereik 0\u201320 van de engine"},
      {"Ponder", "maybe", "Ponder=maybe: alleen true of false"},
      {"Foo", "1", "Foo=1: de engine kent deze optie niet"},
  };
  Engines f;
  f.add("sf", kStockfish);
  f.add("sf2", kStockfish);
  f.ok("POST", "/api/engines/select", json{{"name", "sf"}});
  for (const char* entry : {"sf", "sf2"}) {
    SCOPED_TRACE(entry);
    const int pid = f.active_pid();
    const std::string file = f.file();
    for (const auto& [name, value, error] : cases) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      EXPECT_EQ(f.failure("POST", "/api/engines/setopt", json{{"engine", entry}, {"name", name}, {"value", value}}),
                error);
      EXPECT_EQ(f.file(), file);
      EXPECT_EQ(f.active_pid(), pid);
    }
  }
  const json listed = f.ok("GET", "/api/engines");
  EXPECT_EQ(listed["engines"][0]["options"], json::array());
  EXPECT_EQ(listed["engines"][1]["options"], json::array());
  const json move = f.ok("POST", "/api/engine_move", json{{"fen", kStart}, {"level", 1}});
  EXPECT_TRUE(core::apply_uci(kStart, move.value("uci", "")).has_value()) << move.dump();

  // In range, in any letter case: kept, on the running one by its restart.
  const int pid = f.active_pid();
  f.ok("POST", "/api/engines/setopt", json{{"engine", "sf"}, {"name", "skill level"}, {"value", "20"}});
  f.ok("POST", "/api/engines/setopt", json{{"engine", "sf2"}, {"name", "Ponder"}, {"value", "false"}});
  EXPECT_EQ(f.saved()[0].options, (std::vector<engine::EngineOption>{{"skill level", "20"}}));
  EXPECT_EQ(f.saved()[1].options, (std::vector<engine::EngineOption>{{"Ponder", "false"}}));
  EXPECT_NE(f.active_pid(), pid);
}

// A body as the router gets it from the page's text, where a non-negative
// number reads as an unsigned one.
json as_sent(const json& body) { return json::parse(body.dump()); }

TEST(EvalRoutes, BreakdownAndBatch) {
  testing::StateFixture f;
  const std::string after_e4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";
  const json plain = f.ok("POST", "/api/eval/breakdown", json{{"fen", after_e4}});
  EXPECT_EQ(plain["total"], json({{"blended", 163}, {"end", 132}, {"mid", 163}}));
  EXPECT_EQ(plain.size(), 12u);  // no line, leaf_fen, score or depth
  EXPECT_EQ(f.ok("POST", "/api/eval/breakdown", as_sent(json{{"fen", after_e4}, {"depth", 0}})), plain);
  EXPECT_EQ(f.ok("POST", "/api/eval/breakdown", as_sent(json{{"fen", after_e4}, {"depth", "2"}})), plain);
  EXPECT_EQ(f.ok("POST", "/api/eval/breakdown", as_sent(json{{"fen", after_e4}, {"depth", -1}})), plain);
  const json searched = f.ok("POST", "/api/eval/breakdown", as_sent(json{{"fen", after_e4}, {"depth", 2}}));
  EXPECT_EQ(searched["score"], 87);
  EXPECT_EQ(searched["depth"], 2);
  EXPECT_EQ(searched["score"], searched["total"]["blended"]);
  EXPECT_FALSE(searched["line"].empty());
  EXPECT_TRUE(searched["leaf_fen"].is_string());
  EXPECT_EQ(f.failure("POST", "/api/eval/breakdown", json{{"fen", 5}}), "veld ontbreekt: fen");
  EXPECT_TRUE(f.failure("POST", "/api/eval/breakdown", json{{"fen", "onzin-fen"}}).starts_with("invalid FEN"));

  const json batch =
      f.ok("POST", "/api/eval/breakdown/batch", json{{"fens", json({kStart, 42, after_e4, "onzin-fen"})}});
  ASSERT_EQ(batch["items"].size(), 3u);
  EXPECT_EQ(batch["items"][0]["fen"], kStart);
  EXPECT_TRUE(batch["items"][0]["quiet_fen"].is_string());
  EXPECT_EQ(batch["items"][1]["fen"], after_e4);
  EXPECT_EQ(batch["items"][2].size(), 2u);
  EXPECT_EQ(batch["items"][2]["fen"], "onzin-fen");
  EXPECT_TRUE(batch["items"][2]["error"].is_string());
  for (const json& body : {json{{"fens", "x"}}, json::object(), json::array()})
    EXPECT_EQ(f.ok("POST", "/api/eval/breakdown/batch", body), json({{"items", json::array()}})) << body.dump();
  EXPECT_EQ(f.ok("POST", "/api/eval/breakdown/batch"), json({{"items", json::array()}}));
}

}  // namespace
}  // namespace server
