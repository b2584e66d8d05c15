// The sacrifice evaluation's routes: only engines from the user's list or
// the Stockfish lookup start, the query's numbers with their defaults, a
// second start refused, and the lookup with a throw-away home folder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "sac_eval_fixture.h"

namespace server::testing {
namespace {

using engine::testing::FakeEngine;
using engine::testing::TempDir;

void list_engine(EvalFixture& s, const std::string& name, const std::string& path) {
  s.rt.block_on([&]() -> runtime::Task<void> {
    auto engines = co_await s.state->engines.lock();
    engines->configs.push_back({name, path, {}});
  }());
}

std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST(SacEvalRoutes, EnginesOutsideTheListAreRefusedAndNothingStarts) {
  EvalFixture s;
  s.put(candidate(1, 3, position(0), position(1), 5));
  TempDir dir;
  const auto marker = dir / "marker";
  const auto script = dir / "evil";
  engine::testing::write_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  FakeEngine listed("fen *\n" + scored(80));
  list_engine(s, "Fake", listed.path());
  const json idle = s.progress();
  for (const std::string& asked : {std::string("/bin/sh"), script.string(), listed.path() + " ", std::string()}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(s.failure("POST", "/api/sacrifices/eval?engine=" + url_encode(asked)), "onbekende engine");
    EXPECT_FALSE(s.state->sac_eval.running.load());
    EXPECT_EQ(s.state->jobs.live(), 0u);
    EXPECT_EQ(s.progress(), idle);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The slot is free: a listed engine starts.
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval?engine=" + url_encode(listed.path())), json({{"started", true}}));
  EXPECT_EQ(s.finished()["result"], counts(0, 1, 0));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Each query against one candidate scored 80 before and 0 after: the
// depth shows in what the engine was asked, the centipawn values in the
// verdict. A value that does not read keeps its default; a body is ignored.
TEST(SacEvalRoutes, QueryNumbersWithTheirDefaults) {
  struct Case {
    std::string query;
    std::optional<json> body;
    std::string depth;
    SacVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "14", SacVerdict::Unclear},
      {"&depth=9", std::nullopt, "9", SacVerdict::Unclear},
      {"&depth=%2B7&sac_tolerance_cp=80", std::nullopt, "7", SacVerdict::Sacrifice},
      {"&depth=300&blunder_margin_cp=80", std::nullopt, "14", SacVerdict::Blunder},
      {"&depth=abc&already_lost_cp=80", std::nullopt, "14", SacVerdict::Unclear},
      {"&already_lost_cp=-1000&blunder_margin_cp=%2080", std::nullopt, "14", SacVerdict::Unclear},
      {"&depth=-3&sac_tolerance_cp=99999999999", json{{"depth", 5}, {"sac_tolerance_cp", 80}}, "14",
       SacVerdict::Unclear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EvalFixture s;
    s.put(candidate(1, 20, position(0), position(1), 21));
    FakeEngine fake(section(position(0), scored(80)) + section(position(1), scored(0)));
    list_engine(s, "Fake", fake.path());
    EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval?engine=" + url_encode(fake.path()) + c.query, c.body),
              json({{"started", true}}));
    const json p = s.finished();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_NE(fake.log().find("go depth " + c.depth + "\n"), std::string::npos) << fake.log();
    EXPECT_EQ(s.stored().at(0).verdict, c.verdict);
  }
}

TEST(SacEvalRoutes, ASecondStartIsRefusedAndLeavesTheRunningJobAlone) {
  EvalFixture s;
  s.put(candidate(1, 3, position(0), position(1), 5));
  s.put(candidate(2, 3, position(2), position(3), 5));
  FakeEngine fake(section(position(2), "hang") + "fen *\n" + scored(80));
  list_engine(s, "Fake", fake.path());
  const std::string start = "/api/sacrifices/eval?engine=" + url_encode(fake.path());
  EXPECT_EQ(s.ok("POST", start), json({{"started", true}}));
  ASSERT_TRUE(eventually([&] { return s.state->sac_eval.parsed.load() == 1; }));
  const json before = s.progress();
  EXPECT_EQ(s.failure("POST", start), "er loopt al een evaluatie");
  EXPECT_EQ(s.failure("POST", "/api/sacrifices/eval?engine=/bin/sh"), "er loopt al een evaluatie");
  EXPECT_EQ(s.progress(), before);
  EXPECT_EQ(before["running"], true);
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval/cancel"), json({{"cancelling", true}}));
  const json p = s.finished();
  EXPECT_EQ(p["result"], counts(0, 1, 0, true));
}

// A start that has to wait (here for the engine list, held by the test)
// shows its own run from the moment it has the slot: never the previous
// run's done and result beside its running flag.
TEST(SacEvalRoutes, AStartThatWaitsShowsItsOwnRunMeanwhile) {
  EvalFixture s;
  FakeEngine fake("fen *\n" + scored(80));
  list_engine(s, "Fake", fake.path());
  const std::string start = "/api/sacrifices/eval?engine=" + url_encode(fake.path());
  EXPECT_EQ(s.ok("POST", start), json({{"started", true}}));
  EXPECT_EQ(s.finished()["result"], counts(0, 0, 0));
  auto held = s.state->engines.try_lock();
  ASSERT_TRUE(held.has_value());
  auto answer = boost::asio::co_spawn(s.rt.executor(), dispatch(s.state, "POST", start, std::nullopt),
                                      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return s.state->sac_eval.running.load(); }));
  const json waiting = s.progress();
  EXPECT_EQ(waiting["running"], true);
  EXPECT_EQ(waiting["done"], false);
  EXPECT_EQ(waiting["result"], nullptr);
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  held.reset();
  const RouteResult started = answer.get();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->value(), json({{"started", true}}));
  EXPECT_EQ(s.finished()["result"], counts(0, 0, 0));
}

TEST(SacEvalRoutes, AListedEngineThatIsMissingFailsTheJobNotTheRoute) {
  EvalFixture s;
  TempDir dir;
  const std::string gone = (dir / "stockfish").string();
  list_engine(s, "Weg", gone);
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval?engine=" + url_encode(gone)), json({{"started", true}}));
  EXPECT_EQ(s.finished()["error"], "kon engine niet starten: No such file or directory");
}

// Without the key the route looks Stockfish up under the home folder: the
// older list's Stockfish entry first, else the one installed.
TEST(SacEvalRoutes, WithoutAnEngineKeyTheLookupDecides) {
  struct HomeSwap {
    std::optional<std::string> saved;
    explicit HomeSwap(const std::string& home) {
      if (const char* h = std::getenv("HOME")) saved = h;
      ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeSwap() {
      if (saved) ::setenv("HOME", saved->c_str(), 1);
      else ::unsetenv("HOME");
    }
  };
  {
    EvalFixture s;
    s.put(candidate(1, 3, position(0), position(1), 5));
    TempDir home;
    FakeEngine fake("fen *\n" + scored(80));
    std::filesystem::create_directories(home / ".config/marolin");
    engine::testing::write_file(home / ".config/marolin/engines.json",
                                json::array({{{"name", "My Stockfish"}, {"path", fake.path()}}}).dump());
    HomeSwap swap(home.path().string());
    EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval"), json({{"started", true}}));
    EXPECT_EQ(s.finished()["result"], counts(0, 1, 0));
    EXPECT_NE(fake.log().find("go depth 14"), std::string::npos);
    // The same path given as the key is the lookup's, so it is accepted.
    EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval?engine=" + url_encode(fake.path())), json({{"started", true}}));
    s.finished();
  }
  {
    ASSERT_TRUE(std::filesystem::is_regular_file("/usr/games/stockfish")) << "Debian's stockfish is required";
    EvalFixture s;
    s.put(candidate(1, 3, position(0), position(1), 5));
    TempDir home;
    HomeSwap swap(home.path().string());
    EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval?depth=4"), json({{"started", true}}));
    const json p = s.finished();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["parsed"], 1);
    EXPECT_EQ(s.ok("POST", "/api/sacrifices/eval?engine=/usr/games/stockfish&depth=4"), json({{"started", true}}));
    s.finished();
  }
}

}  // namespace
}  // namespace server::testing
