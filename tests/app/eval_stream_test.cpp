// The streaming analysis commands on the fake UCI engine, where every line
// the engine writes is chosen, and on real Stockfish.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/fen_services.h"
#include "engine/engine.h"

namespace app {
namespace {

using testing::json;
using testing::Program;
using testing::RecordingSink;
using namespace std::chrono_literals;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* kAfterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";

// A program with an engine (the fake, or a real one) as its active engine.
struct Analysis {
  explicit Analysis(const std::string& script) : fake(script) { select(fake.path()); }
  struct Real {
    const char* path;
  };
  explicit Analysis(Real engine) : fake("") { select(engine.path); }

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

TEST(EvalChannel, TheStreamEndsWhenTheEngineExits) {
  Analysis a("fen *\ninfo depth 3 score cp 5 pv e2e4\nexit 0");
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(a.start(kStart, 1, sink).get().text, "null");
  // A new analysis on the dead engine fails with the write error, once its
  // end of the pipe has gone with the process (until then a write still
  // lands in the pipe).
  const std::string stat = "/proc/" + std::to_string(a.fake.pid()) + "/stat";
  ASSERT_TRUE(testing::eventually([&] {
    const std::string text = testing::read_file(stat);
    const auto paren = text.rfind(") ");
    return text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
  }));
  auto again = std::make_shared<RecordingSink>();
  const testing::Outcome o = a.start(kStart, 1, again).get();
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.text.empty());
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

// The page closes a stream with stop_eval and opens the next one right
// behind it, and both commands' tasks may run in either order: a stop must
// end exactly the streams that arrived before it. Here as the target
// probes of a selected piece go (every target of the knight on g1 and of
// the pawn on e2, with the start position's live analysis between them),
// and in the other order too: a stream sent before a stop ends by it.
TEST(EvalChannelStockfish, AStopEndsExactlyTheStreamsThatArrivedBeforeIt) {
  ASSERT_TRUE(std::filesystem::exists(kStockfish)) << "Debian's stockfish package is needed here";
  // A stopped stream ends within 100 ms of its stop; the rest is room for a loaded machine.
  constexpr auto kEndBound = 100ms + 1900ms;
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
    const auto stop_sent = std::chrono::steady_clock::now();
    testing::Pending stop = a.p.begin("stop_eval", json::object());
    Open next = open(fen);
    stopped.push_back(std::move(current));
    EXPECT_EQ(stop.get().text, "null");
    for (Open& s : stopped) {
      EXPECT_TRUE(s.answer.ready_by(stop_sent + kEndBound)) << (stop_first ? "stop, then stream" : "stream, then stop");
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
