// Live analysis: its messages, its stops, and the stream on the fake engine
// (a stream stopped before it ran, a stream that ends after a newer one has
// taken the engine over, a flood of lines).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "engine/analysis.h"
#include "fake_engine.h"

namespace {

using namespace engine;
using namespace engine::testing;
using nlohmann::json;
using runtime::Runtime;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* kE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
constexpr const char* kD4 = "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1";

Eval line(std::optional<int32_t> cp, std::optional<int32_t> mate, std::vector<std::string> pv) {
  Eval e;
  e.depth = 7;
  e.nps = 1234;
  e.cp = cp;
  e.mate = mate;
  e.pv = std::move(pv);
  return e;
}

// Scores turn to White's side by the side to move as our FEN reader reads
// the text the engine was given.
TEST(AnalysisMessage, ScoresFromWhitesSideByOurReadingOfTheFen) {
  struct Case {
    const char* fen;
    int sign;
  } cases[] = {
      {kStart, 1},
      {kE4, -1},
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR   b   KQkq - 0 1", -1},  // runs of blanks
      {"4k3/8/8/8/8/8/8/4K3", 1},                                            // the placement alone
      {"4k3/8/8/8/8/8/8/4K3 b", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    const json m = json::parse(analysis_message(c.fen, {line(35, std::nullopt, {}), line(std::nullopt, 3, {})}));
    EXPECT_EQ(m["lines"][0]["cp"], 35 * c.sign);
    EXPECT_EQ(m["lines"][0]["mate"], nullptr);
    EXPECT_EQ(m["lines"][1]["cp"], nullptr);
    EXPECT_EQ(m["lines"][1]["mate"], 3 * c.sign);
    EXPECT_EQ(m["depth"], 7);
    EXPECT_EQ(m["nps"], 1234);
  }
}

TEST(AnalysisMessage, TwelveSanMovesButTheEndAndRepetitionOverTheWholeLine) {
  std::vector<std::string> dance;
  for (int i = 0; i < 5; ++i)
    for (const char* m : {"g1f3", "g8f6", "f3g1", "f6g8"}) dance.push_back(m);
  const json m = json::parse(analysis_message(kStart, {line(0, std::nullopt, dance)}));
  EXPECT_EQ(m.dump().substr(0, 10), R"({"depth":7)");  // keys ascending
  const json& l = m["lines"][0];
  EXPECT_EQ(l["pv"], json({"Nf3", "Nf6", "Ng1", "Ng8", "Nf3", "Nf6", "Ng1", "Ng8", "Nf3", "Nf6", "Ng1", "Ng8"}));
  EXPECT_EQ(l["end_fen"], "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 20 11");
  EXPECT_EQ(l["draw_rep"], true);
  EXPECT_EQ(l["depth"], 7);
}

// A stop ends the streams whose tickets were taken before it, and only those.
TEST(AnalysisStops, AStopEndsExactlyTheTicketsTakenBeforeIt) {
  Runtime rt;
  AnalysisStops stops(rt.executor());
  auto before = stops.begin_stream();
  auto also_before = stops.begin_stream();
  EXPECT_FALSE(before.stopped());
  stops.stop_all();
  auto after = stops.begin_stream();
  EXPECT_TRUE(before.stopped());
  EXPECT_TRUE(also_before.stopped());
  EXPECT_FALSE(after.stopped());
  // A wait ends at the stop.
  auto waiting = boost::asio::co_spawn(rt.executor(), after.wait(), boost::asio::use_future);
  stops.stop_all();
  EXPECT_EQ(waiting.wait_for(kPatience), std::future_status::ready) << "the wait's end at the stop";
  EXPECT_TRUE(after.stopped());
  rt.block_on(before.wait());  // already stopped: at once
}

// Records what a stream sends; it can stop listening as a page that left.
struct Recorder {
  std::mutex mutex;
  std::vector<json> messages;
  std::atomic<bool> listening{true};
  AnalysisSink sink() {
    return AnalysisSink{[this](std::string m) {
                          std::lock_guard lock(mutex);
                          messages.push_back(json::parse(m));
                          return true;
                        },
                        [this] { return listening.load(); }};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

std::future<Result<void>> start_stream(Runtime& rt, const EngineRef& e, const char* fen, AnalysisStops::Ticket ticket,
                                       Recorder& to) {
  return boost::asio::co_spawn(rt.executor(), stream_analysis(e, fen, 1, std::move(ticket), to.sink()),
                               boost::asio::use_future);
}

TEST(AnalysisStream, AStreamStoppedBeforeItRanLeavesTheEngineAlone) {
  Runtime rt;
  FakeEngine fake("fen *\ninfo depth 3 score cp 5 pv e2e4");
  auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}));
  ASSERT_TRUE(e.has_value());
  AnalysisStops stops(rt.executor());
  auto ticket = stops.begin_stream();
  stops.stop_all();
  const std::string before = fake.log();
  Recorder r;
  EXPECT_TRUE(start_stream(rt, *e, kStart, std::move(ticket), r).get().has_value());
  EXPECT_EQ(r.count(), 0u);
  ASSERT_TRUE(rt.block_on((*e)->sync()).has_value());  // everything written so far has been read
  EXPECT_EQ(fake.log(), before + "isready\n");
}

// The fake logs what it reads; its log after the newer search's "go" shows
// whether the older stream's end stopped that search.
TEST(AnalysisStream, AStreamThatEndsStopsOnlyItsOwnSearch) {
  Runtime rt;
  FakeEngine fake(std::string("fen ") + kE4 + "\ninfo depth 4 score cp 10 pv e7e5\nfen " + kD4 +
                  "\ninfo depth 6 score cp 30 pv d7d5");
  auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}));
  ASSERT_TRUE(e.has_value());
  AnalysisStops stops(rt.executor());
  Recorder first;
  Recorder second;
  auto one = start_stream(rt, *e, kE4, stops.begin_stream(), first);
  ASSERT_TRUE(eventually([&] { return first.count() > 0; }));
  auto two = start_stream(rt, *e, kD4, stops.begin_stream(), second);
  ASSERT_TRUE(eventually([&] { return second.count() > 0; }));
  const std::string go = "go infinite\n";
  first.listening = false;  // the first page leaves: its stream ends
  EXPECT_TRUE(one.get().has_value());
  ASSERT_TRUE(rt.block_on((*e)->sync()).has_value());
  std::string log = fake.log();
  EXPECT_EQ(log.find("stop\n", log.rfind(go)), std::string::npos) << log;
  // The second stream's own end stops its search.
  stops.stop_all();
  EXPECT_TRUE(two.get().has_value());
  ASSERT_TRUE(rt.block_on((*e)->sync()).has_value());
  log = fake.log();
  EXPECT_NE(log.find("stop\n", log.rfind(go)), std::string::npos) << log;
  for (const json& m : second.messages) EXPECT_EQ(m["lines"][0]["pv"], json({"d5"})) << m.dump();
}

// An engine that floods: 20,000 lines of one depth, then its last line and
// silence. The page gets a handful of messages, the last of them carrying
// the engine's last line, which was held back and went out when its 100 ms
// were over.
TEST(AnalysisStream, AFloodIsThinnedAndTheEnginesLastLineStillGoesOut) {
  Runtime rt;
  FakeEngine fake("fen *\nflood 20000 depth 9 score cp {i} pv e2e4\ninfo depth 9 score cp -5 pv d2d4");
  auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}));
  ASSERT_TRUE(e.has_value());
  AnalysisStops stops(rt.executor());
  Recorder r;
  const auto began = std::chrono::steady_clock::now();
  auto stream = start_stream(rt, *e, kStart, stops.begin_stream(), r);
  const auto last_is_final = [&] {
    std::lock_guard lock(r.mutex);
    return !r.messages.empty() && r.messages.back()["lines"][0]["cp"] == -5;
  };
  ASSERT_TRUE(eventually(last_is_final));
  const auto elapsed = std::chrono::steady_clock::now() - began;
  stops.stop_all();
  EXPECT_TRUE(stream.get().has_value());
  // One message per 100 ms at most, and the first at once.
  EXPECT_LE(r.count(), 2 + static_cast<std::size_t>(elapsed / 100ms)) << std::chrono::duration<double>(elapsed).count();
  EXPECT_EQ(r.messages.back()["lines"][0]["pv"], json({"d4"}));
}

}  // namespace
