// The streaming analysis commands on the fake UCI engine, where every line
// the engine writes is chosen, and on real Stockfish; and what becomes of an
// analysis whose engine breaks.
#include <signal.h>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/fen_services.h"
#include "engine/engine.h"
#include "engine/fake_engine.h"

namespace app {
namespace {

using testing::json;
using testing::Program;
using testing::RecordingSink;
using testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* kAfterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";

// Limits for engines that hang, shorter than the program's 10 s, yet far
// beyond what an engine that does answer takes on a busy machine: the
// fake answers "isready" and a stopped search at once. Starting keeps its
// own, since a loaded machine can take seconds to start one.
engine::Timeouts quick_limits() {
  engine::Timeouts t;
  t.stopped_bestmove = 5s;
  t.barrier_ready = 5s;
  return t;
}

Program::Start with_limits(engine::Timeouts limits) {
  Program::Start start;
  start.options.engine_timeouts = limits;
  return start;
}

// A program with an engine (the fake, or a real one) as its active engine.
struct Analysis {
  explicit Analysis(const std::string& script, engine::Timeouts limits = {})
      : fake(script), p(with_limits(limits)) {
    select(fake.path());
  }
  struct Real {
    const char* path;
  };
  explicit Analysis(Real engine) : fake(""), p(with_limits(engine::testing::patient_limits())) { select(engine.path); }

  void select(const std::string& path) {
    p.api_ok("POST", "/api/engines/add", json{{"name", "engine"}, {"path", path}});
    p.api_ok("POST", "/api/engines/select", json{{"name", "engine"}});
  }
  testing::Pending start(const std::string& fen, int lines, std::shared_ptr<RecordingSink> sink) {
    return p.begin("eval_channel", json{{"fen", fen}, {"lines", lines}, {"channel", 1}}, std::move(sink));
  }
  // The process id of the active engine.
  int engine_pid() {
    auto engines = p.app->slot()->get()->engines.try_lock();
    EXPECT_TRUE(engines.has_value());
    return engines && (*engines)->active ? (*engines)->active->engine->pid() : -1;
  }
  // Whether the fake engine was told "stop" after its last "go infinite".
  // The fake logs what it reads in its own time, after the command has
  // already answered: wait for it.
  bool stopped_after_last_go() const {
    return testing::eventually([&] { return stop_logged(); });
  }
  bool stop_logged() const {
    const std::string log = fake.log();
    const auto go = log.rfind("go infinite\n");
    return go != std::string::npos && log.find("stop\n", go) != std::string::npos;
  }
  testing::FakeEngine fake;
  Program p;
};

TEST(EvalChannel, MessagesCarrySanLinesWithScoresFromWhitesSide) {
  std::vector<std::string> knight_dance;
  for (int i = 0; i < 5; ++i)
    for (const char* m : {"g1f3", "g8f6", "f3g1", "f6g8"}) knight_dance.push_back(m);
  std::string dance;
  for (const auto& m : knight_dance) dance += " " + m;
  Analysis a(std::string("fen ") + kStart + "\ninfo depth 5 seldepth 7 multipv 1 score cp 31 nodes 9 nps 1000 pv" +
             dance + "\nfen " + kAfterE4 +
             "\ninfo depth 9 multipv 1 score cp 20 nps 77 pv e7e5 g1f3\n"
             "info depth 9 multipv 2 score mate 3 pv d7d5 e4d5 e2e4 d8d5\n");

  // White to move, 0 lines (one is asked for): 12 SAN texts of the 20
  // moves, the end position and the repetition over all 20.
  auto sink = std::make_shared<RecordingSink>();
  auto stream = a.start(kStart, 0, sink);
  ASSERT_TRUE(sink->wait_for(1));
  const json m = sink->messages()[0];
  EXPECT_EQ(m.dump().substr(0, 10), R"({"depth":5)");  // keys ascending: depth, lines, nps
  EXPECT_EQ(m["depth"], 5);
  EXPECT_EQ(m["nps"], 1000);
  ASSERT_EQ(m["lines"].size(), 1u);
  const json& line = m["lines"][0];
  EXPECT_EQ(line["cp"], 31);
  EXPECT_EQ(line["mate"], nullptr);
  EXPECT_EQ(line["depth"], 5);
  EXPECT_EQ(line["pv"], json({"Nf3", "Nf6", "Ng1", "Ng8", "Nf3", "Nf6", "Ng1", "Ng8", "Nf3", "Nf6", "Ng1", "Ng8"}));
  EXPECT_EQ(line["end_fen"], core::apply_pv_fen(kStart, knight_dance));
  EXPECT_EQ(line["end_fen"], "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 20 11");
  EXPECT_EQ(line["draw_rep"], true);
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(stream.get().text, "null");
  EXPECT_NE(a.fake.log().find("setoption name MultiPV value 1\n"), std::string::npos);

  // Black to move, 20 lines asked (8 sent): both scores turned to White's
  // side; an unplayable move ends the SAN line before it.
  auto sink2 = std::make_shared<RecordingSink>();
  auto stream2 = a.start(kAfterE4, 20, sink2);
  ASSERT_TRUE(sink2->wait_until([](const json& msg) { return msg["lines"].size() == 2; }));
  json two;
  for (const auto& msg : sink2->messages())
    if (msg["lines"].size() == 2) two = msg;
  EXPECT_EQ(two["lines"][0]["cp"], -20);
  EXPECT_EQ(two["lines"][0]["pv"], json({"e5", "Nf3"}));
  EXPECT_EQ(two["lines"][1]["cp"], nullptr);
  EXPECT_EQ(two["lines"][1]["mate"], -3);  // Black mates
  EXPECT_EQ(two["lines"][1]["pv"], json({"d5", "exd5"}));
  EXPECT_EQ(two["nps"], 77);
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(stream2.get().text, "null");
  EXPECT_NE(a.fake.log().find("setoption name MultiPV value 8\n"), std::string::npos);
}

TEST(EvalChannel, WithoutAnActiveEngine) {
  Program p;
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(p.failure("eval_channel", json{{"fen", kStart}, {"lines", 1}, {"channel", 1}}, sink),
            "geen engine actief");
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(p.ok("stop_eval"), nullptr);  // only the flag
}

TEST(EvalChannel, APageThatStopsListeningEndsItsStreamAndTheSearch) {
  const std::string script = "fen *\ninfo depth 3 score cp 5 pv e2e4";
  {
    // The page has gone (its channel closed): seen at the next pass.
    Analysis a(script);
    auto sink = std::make_shared<RecordingSink>();
    auto stream = a.start(kStart, 1, sink);
    ASSERT_TRUE(sink->wait_for(1));
    sink->stop_listening();
    EXPECT_EQ(stream.get().text, "null");
    EXPECT_TRUE(a.stopped_after_last_go()) << a.fake.log();
  }
  {
    // A refused message ends it the same way.
    Analysis a(script);
    auto sink = std::make_shared<RecordingSink>();
    sink->refuse_after(0);
    EXPECT_EQ(a.start(kStart, 1, sink).get().text, "null");
    EXPECT_TRUE(a.stopped_after_last_go()) << a.fake.log();
  }
}

// However the active engine breaks, the analysis running on it ends with
// the reason in Dutch (never in silence, never the system's "Broken pipe"),
// the broken process is reaped, and the next analysis starts the engine
// afresh and gives lines of its own position, without a restart of the
// program. The program's processes started after the fault are healthy.
TEST(EvalChannel, ABrokenEngineEndsItsAnalysisWithWhyAndTheNextAnalysisStartsItAfresh) {
  const std::string lines = std::string("fen ") + kStart + "\ninfo depth 3 score cp 5 pv e2e4\n";
  const std::string healthy = lines + "fen " + kAfterE4 + "\ninfo depth 6 score cp 30 pv c7c5\n";
  struct Case {
    const char* what;
    std::string script;
    int good;            // analyses that work before the fault
    const char* error;   // how the analysis at the fault ends; null: it gives lines and is stopped
    bool found_by_next;  // the fault shows only when the next analysis re-points the engine
    bool restarted;      // a new process serves the next analysis
  };
  const std::vector<Case> cases = {
      {"exits on go", "fen *\nexit 0", 0, "engine is afgesloten", false, true},
      {"dies mid-search", lines + "sleep 300\nexit 1", 0, "engine is afgesloten", false, true},
      {"stops reading after two searches", "freeze_after 2\n" + lines, 2, "engine reageert niet", true, true},
      // Found by the analysis itself before its search began: it runs on a fresh engine.
      {"no readyok after a stop", "readyok until_stop\n" + lines, 0, nullptr, false, true},
      {"answers bestmove a1a1", healthy + "fen " + kStart + "\nbestmove a1a1", 1, nullptr, false, false},
  };
  auto searches = [](const std::string& log) {
    std::size_t n = 0;
    for (auto at = log.find("go infinite\n"); at != std::string::npos; at = log.find("go infinite\n", at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Analysis a(c.script, quick_limits());
    const int pid = a.engine_pid();
    for (int i = 0; i < c.good; ++i) {
      auto sink = std::make_shared<RecordingSink>();
      auto stream = a.start(kStart, 1, sink);
      ASSERT_TRUE(sink->wait_for(1));
      EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
      EXPECT_EQ(stream.get().text, "null");
    }
    a.fake.set_script(healthy);  // for every process started from now on
    auto at_fault = std::make_shared<RecordingSink>();
    auto faulting = a.start(kStart, 1, at_fault);
    if (c.found_by_next) {
      ASSERT_TRUE(eventually([&] { return searches(a.fake.log()) == static_cast<std::size_t>(c.good) + 1; }));
      EXPECT_FALSE(faulting.ready());
    } else if (!c.error) {
      ASSERT_TRUE(at_fault->wait_for(1)) << "the first lines at the fault";
      EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
    }
    if (!c.found_by_next) {
      const testing::Outcome ended = faulting.get();
      EXPECT_EQ(ended.ok, c.error == nullptr) << ended.text;
      EXPECT_EQ(ended.text, c.error ? c.error : "null");
    }

    // The next analysis, of another position: its own lines.
    auto next_sink = std::make_shared<RecordingSink>();
    auto next = a.start(kAfterE4, 1, next_sink);
    ASSERT_TRUE(next_sink->wait_for(1)) << "the next analysis's first lines";
    for (const json& m : next_sink->messages()) EXPECT_EQ(m["lines"][0]["pv"], json({"c5"})) << m.dump();
    if (c.found_by_next) {
      const testing::Outcome ended = faulting.get();
      EXPECT_FALSE(ended.ok);
      EXPECT_EQ(ended.text, c.error);
    }
    if (c.restarted) {
      EXPECT_NE(a.engine_pid(), pid);
      EXPECT_TRUE(eventually([&] { return engine::testing::process_state(pid) == 0; }));  // no zombie
    } else {
      EXPECT_EQ(a.engine_pid(), pid);
    }
    EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
    EXPECT_EQ(next.get().text, "null");
  }
}

// An engine that goes on writing the lines of a search it was told to
// stop: the next position's stream gets none of them. The engine is given
// up and started afresh for it.
TEST(EvalChannel, TheLinesOfASearchThatIgnoresStopNeverReachTheNextPositionsStream) {
  Analysis a(std::string("fen ") + kStart + "\nrepeat 10 depth 9 score cp -213\nhang\nfen " + kAfterE4 +
                 "\ninfo depth 6 score cp 30 pv c7c5\n",
             quick_limits());
  auto first = std::make_shared<RecordingSink>();
  auto stream1 = a.start(kStart, 1, first);
  ASSERT_TRUE(first->wait_for(1));
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(stream1.get().text, "null");
  auto second = std::make_shared<RecordingSink>();
  auto stream2 = a.start(kAfterE4, 1, second);
  ASSERT_TRUE(second->wait_for(1)) << "the second position's first lines";
  // A few more chances for a stray line of the first position.
  (void)second->wait_for(5, 500ms);
  std::size_t strays = 0;
  for (const json& m : second->messages()) {
    if (m["lines"][0]["pv"] != json({"c5"}) || m["lines"][0]["cp"] != -30) ++strays;
  }
  EXPECT_EQ(strays, 0u);
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(stream2.get().text, "null");
}

TEST(EvalChannel, ANewStreamRepointsTheEngineAndTheOldOneFallsSilent) {
  Analysis a(std::string("fen ") + kStart + "\ninfo depth 4 score cp 10 pv e2e4\nfen " + kAfterE4 +
             "\ninfo depth 6 score cp 30 pv c7c5");
  const int pid = a.engine_pid();
  auto first = std::make_shared<RecordingSink>();
  auto stream1 = a.start(kStart, 1, first);
  ASSERT_TRUE(first->wait_for(1));
  // No stop in between, as when two views analyse: the engine is taken over.
  auto second = std::make_shared<RecordingSink>();
  auto stream2 = a.start(kAfterE4, 1, second);
  ASSERT_TRUE(second->wait_for(1));
  const std::size_t first_count = first->count();
  for (const auto& msg : second->messages()) EXPECT_EQ(msg["lines"][0]["pv"], json({"c5"})) << msg.dump();
  for (const auto& msg : first->messages()) EXPECT_EQ(msg["lines"][0]["pv"], json({"e4"})) << msg.dump();
  EXPECT_FALSE(stream1.ready());
  EXPECT_EQ(a.engine_pid(), pid);  // the same process: re-pointed, not restarted
  // One stop ends every stream.
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(stream1.get().text, "null");
  EXPECT_EQ(stream2.get().text, "null");
  EXPECT_EQ(first->count(), first_count);
}

constexpr const char* kStockfish = "/usr/games/stockfish";

TEST(EvalChannelStockfish, AnalysesFromWhitesSideAndStops) {
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  Analysis a(Analysis::Real{kStockfish});
  const int pid = a.engine_pid();
  // Black to move, White a queen up.
  const std::string fen = "4k3/8/8/8/8/8/3Q4/4K3 b - - 0 1";
  auto sink = std::make_shared<RecordingSink>();
  auto stream = a.start(fen, 2, sink);
  ASSERT_TRUE(sink->wait_until([](const json& m) { return m["depth"] >= 12 && m["lines"].size() == 2; }));
  const auto legal = core::legal_moves_from_fen(fen);
  ASSERT_TRUE(legal.has_value());
  for (const auto& m : sink->messages()) {
    for (const auto& line : m["lines"]) {
      EXPECT_TRUE((line["cp"].is_number() && line["cp"] > 300) || (line["mate"].is_number() && line["mate"] > 0))
          << line.dump();
      ASSERT_FALSE(line["pv"].empty()) << line.dump();
      EXPECT_TRUE(std::ranges::any_of(*legal, [&](const auto& e) { return e.san == line["pv"][0]; }))
          << line.dump();
    }
  }
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(stream.get().text, "null");

  // The next analysis and a page that leaves it: same process, stream ends.
  auto sink2 = std::make_shared<RecordingSink>();
  auto stream2 = a.start(kStart, 1, sink2);
  ASSERT_TRUE(sink2->wait_for(1));
  for (const auto& m : sink2->messages()) EXPECT_LE(std::abs(m["lines"][0]["cp"].get<int>()), 150) << m.dump();
  sink2->stop_listening();
  EXPECT_EQ(stream2.get().text, "null");
  EXPECT_EQ(a.engine_pid(), pid);
}

// Real Stockfish killed with SIGKILL under a running analysis: the
// analysis ends with "engine is afgesloten", nothing is left of the process,
// and the next analysis starts Stockfish afresh and gives legal lines of
// its own position.
TEST(EvalChannelStockfish, AKilledEngineEndsItsAnalysisAndTheNextStartsItAfresh) {
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  Analysis a(Analysis::Real{kStockfish});
  const int pid = a.engine_pid();
  auto sink = std::make_shared<RecordingSink>();
  auto stream = a.start(kStart, 1, sink);
  ASSERT_TRUE(sink->wait_for(1));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const testing::Outcome ended = stream.get();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.text, "engine is afgesloten");
  EXPECT_TRUE(eventually([&] { return engine::testing::process_state(pid) == 0; }));  // no zombie

  auto next_sink = std::make_shared<RecordingSink>();
  auto next = a.start(kAfterE4, 2, next_sink);
  ASSERT_TRUE(next_sink->wait_for(1)) << "the first lines of the restarted Stockfish";
  const auto legal = core::legal_moves_from_fen(kAfterE4).value();
  for (const json& m : next_sink->messages()) {
    for (const json& line : m["lines"]) {
      ASSERT_FALSE(line["pv"].empty()) << line.dump();
      EXPECT_TRUE(std::ranges::any_of(legal, [&](const auto& e) { return e.san == line["pv"][0]; })) << line.dump();
    }
  }
  EXPECT_NE(a.engine_pid(), pid);
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(next.get().text, "null");
}

// The page closes a stream with stop_eval and opens the next one right
// behind it, and both commands' tasks may run in either order: a stop must
// end exactly the streams that arrived before it. Here as the target
// probes of a selected piece go (every target of the knight on g1 and of
// the pawn on e2, with the start position's live analysis between them),
// and in the other order too: a stream sent before a stop ends by it. No
// later stop comes while the test waits for that end, so a stream the stop
// missed would never end.
TEST(EvalChannelStockfish, AStopEndsExactlyTheStreamsThatArrivedBeforeIt) {
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  Analysis a(Analysis::Real{kStockfish});
  const int pid = a.engine_pid();
  std::vector<std::string> fens;
  for (const char* target : {"g1h3", "g1f3", "e2e3", "e2e4"}) {
    fens.push_back(kStart);
    fens.push_back(core::apply_uci(kStart, target).value().second);
  }
  struct Open {
    std::string fen;
    std::shared_ptr<RecordingSink> sink;
    testing::Pending answer;
  };
  auto open = [&](const std::string& fen) {
    auto sink = std::make_shared<RecordingSink>();
    return Open{fen, sink, a.start(fen, 1, sink)};
  };
  // Lines of its own position only: White's and Black's first moves never share a SAN text.
  auto delivers = [](const Open& s) {
    const auto legal = core::legal_moves_from_fen(s.fen).value();
    auto own = [&](const json& m) {
      const json& pv = m["lines"][0]["pv"];
      return !pv.empty() && std::ranges::any_of(legal, [&](const auto& e) { return e.san == pv[0]; });
    };
    EXPECT_TRUE(s.sink->wait_for(1)) << s.fen;
    for (const json& m : s.sink->messages()) EXPECT_TRUE(own(m)) << s.fen << " " << m.dump();
  };
  Open current = open(fens[0]);
  delivers(current);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string& fen = fens[(round + 1) % fens.size()];
    std::vector<Open> stopped;
    const bool stop_first = round % 2 == 0;
    if (!stop_first) stopped.push_back(open(fens[round % fens.size()]));
    testing::Pending stop = a.p.begin("stop_eval", json::object());
    Open next = open(fen);
    stopped.push_back(std::move(current));
    EXPECT_EQ(stop.get().text, "null");
    for (Open& s : stopped) {
      ASSERT_TRUE(s.answer.ready_by(std::chrono::steady_clock::now() + testing::kPatience))
          << "the end of a stream by the stop after it (" << (stop_first ? "stop, then stream" : "stream, then stop")
          << ")";
      EXPECT_EQ(s.answer.get().text, "null");
    }
    delivers(next);
    current = std::move(next);
  }
  EXPECT_EQ(a.p.ok("stop_eval"), nullptr);
  EXPECT_EQ(current.answer.get().text, "null");
  EXPECT_EQ(a.engine_pid(), pid);  // re-pointed every time, never restarted
}

}  // namespace
}  // namespace app
