// The network download and the engine setup, against a fake network storage
// server on 127.0.0.1 and a fake lc0.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_fixture.h"
#include "engine/engine.h"
#include "engine/engine_list.h"
#include "support/fake_web.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using net::testing::body_of;
using testing::json;
using testing::Program;
using testing::RecordingSink;

constexpr const char* kT1 = "/files/networks-contrib/t1-256x10-distilled-swa-2432500.pb.gz";

// What a fake lc0 declares in its handshake: a network is linked only to
// an engine that declares WeightsFile.
const std::string kLc0Declares =
    "option name WeightsFile type string default <autodiscover>\n"
    "option name Backend type combo default cuda-auto var cuda-auto var eigen var blas\n";

// A plain-HTTP server on 127.0.0.1 with handlers set by the test.
class NetServer {
 public:
  NetServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~NetServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& http() { return server_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct NetSetup {
  explicit NetSetup(NetServer& server) : p(start(server)) {}
  static Program::Start start(NetServer& server) {
    Program::Start s;
    s.options.nets_base_url = server.base();
    return s;
  }
  fs::path nets() const { return p.data() / "chess.nets"; }
  testing::Outcome download(const std::string& net, std::shared_ptr<RecordingSink> sink) {
    return p.call("download_net_channel", json{{"net", net}, {"channel", 1}}, std::move(sink));
  }
  std::vector<engine::EngineConfig> saved() { return engine::load_engine_configs(p.data() / "engines.json"); }
  int active_pid() {
    auto engines = p.app->slot()->get()->engines.try_lock();
    return engines && (*engines)->active ? (*engines)->active->engine->pid() : -1;
  }
  Program p;
};

TEST(NetDownload, ProgressThenTheFileLinkedToTheActiveLc0AndRestarted) {
  NetServer server;
  const std::string body = body_of(3 * 1048576 + 5);
  server.http().Get(kT1, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  testing::FakeEngine lc0(kLc0Declares + "fen *\nbestmove e2e4", "lc0");
  testing::FakeEngine lc0_other("fen *\nbestmove e2e4", "lc0");
  testing::FakeEngine sf("fen *\nbestmove e2e4", "stockfish");
  NetSetup s(server);
  s.p.api_ok("POST", "/api/engines/add", json{{"name", "Stockfish"}, {"path", sf.path()}});
  s.p.api_ok("POST", "/api/engines/add", json{{"name", "mijn lc0"}, {"path", lc0.path()}});
  s.p.api_ok("POST", "/api/engines/add", json{{"name", "Leela 2"}, {"path", lc0_other.path()}});  // not first
  s.p.api_ok("POST", "/api/engines/setopt", json{{"engine", "mijn lc0"}, {"name", "Backend"}, {"value", "eigen"}});
  s.p.api_ok("POST", "/api/engines/setopt", json{{"engine", "mijn lc0"}, {"name", "weightsfile"}, {"value", "/"}});
  s.p.api_ok("POST", "/api/engines/select", json{{"name", "mijn lc0"}});
  const int pid = s.active_pid();

  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(s.download("t1-256", sink).text, "null");
  const fs::path file = s.nets() / "t1-256x10-distilled.pb.gz";
  EXPECT_EQ(testing::read_file(file), body);
  EXPECT_FALSE(fs::exists(fs::path(file).concat(".part")));

  const auto messages = sink->messages();
  ASSERT_GE(messages.size(), 2u);
  uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const json& m = messages[i];
    EXPECT_EQ(m["total_mb"], 3);
    EXPECT_GE(m["pct"].get<uint64_t>(), last);
    EXPECT_TRUE(i == 0 || m["pct"] != messages[i - 1]["pct"]);  // one message per percentage step
    last = m["pct"];
  }
  EXPECT_EQ(messages[messages.size() - 2], json({{"mb", 3}, {"pct", 100}, {"total_mb", 3}}));
  EXPECT_EQ(messages.back(), json({{"active", true}, {"done", true}, {"engine", "mijn lc0"}, {"ok", true}}));

  // Every WeightsFile option (any letter case) gave way to one at the end.
  const auto saved = s.saved();
  EXPECT_EQ(saved[1].options,
            (std::vector<engine::EngineOption>{{"Backend", "eigen"}, {"WeightsFile", file.string()}}));
  EXPECT_TRUE(saved[2].options.empty());
  EXPECT_NE(s.active_pid(), pid);
  EXPECT_NE(lc0.log().find("setoption name WeightsFile value " + file.string() + "\n"), std::string::npos);
}

TEST(NetDownload, WithoutLengthWithoutLc0AndWithAnLc0ThatIsNotActive) {
  NetServer server;
  server.http().Get(kT1, [](const httplib::Request&, httplib::Response& res) { net::testing::answer_unsized(res); });
  NetSetup s(server);
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(s.download("t1-256", sink).text, "null");
  EXPECT_EQ(sink->messages(),
            (std::vector<json>{json({{"mb", 0}, {"pct", 0}, {"total_mb", 0}}),
                               json({{"done", true},
                                     {"engine", nullptr},
                                     {"note", "netwerk gedownload; voeg eerst lc0 toe om het te koppelen"},
                                     {"ok", true}})}));
  EXPECT_EQ(fs::file_size(s.nets() / "t1-256x10-distilled.pb.gz"), 3000u);

  testing::FakeEngine lc0(kLc0Declares + "fen *\nbestmove e2e4");
  s.p.api_ok("POST", "/api/engines/add", json{{"name", "Leela"}, {"path", lc0.path()}});
  auto sink2 = std::make_shared<RecordingSink>();
  sink2->refuse_after(0);  // refused messages change nothing
  EXPECT_EQ(s.download("t1-256", sink2).text, "null");
  EXPECT_EQ(s.saved()[0].options.size(), 1u);
  EXPECT_EQ(s.active_pid(), -1);  // nothing was made active
  // Tried with the network before it was linked, then let go.
  EXPECT_TRUE(testing::eventually([&] { return lc0.log().ends_with("go movetime 50\nquit\n"); })) << lc0.log();
}

TEST(NetDownload, FailuresLeaveNoPartFileAndAnEarlierNetworkWhole) {
  NetServer server;
  server.http().Get(kT1, [&](const httplib::Request&, httplib::Response& res) {
    // Announces 10000 bytes and breaks off after 4000.
    res.set_content_provider(
        10000, "application/octet-stream",
        [](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset >= 4000) return false;
          const std::string piece = body_of(1000);
          return sink.write(piece.data(), piece.size());
        });
  });
  NetSetup s(server);
  auto sink = std::make_shared<RecordingSink>();

  // Unknown ids: nothing downloaded, the folder not even made.
  EXPECT_EQ(s.download("BT4", sink).text, "onbekend netwerk: BT4");
  EXPECT_EQ(s.download("t1", sink).text, "onbekend netwerk: t1");
  EXPECT_FALSE(fs::exists(s.nets()));

  const fs::path file = s.nets() / "t1-256x10-distilled.pb.gz";
  testing::write_file(file, "the network of last week");
  const testing::Outcome cut = s.download("t1-256", sink);
  EXPECT_FALSE(cut.ok);
  EXPECT_FALSE(cut.text.empty());
  EXPECT_EQ(testing::read_file(file), "the network of last week");
  EXPECT_FALSE(fs::exists(fs::path(file).concat(".part")));
  for (const auto& m : sink->messages()) EXPECT_FALSE(m.contains("done")) << m.dump();  // failures go to the call

  EXPECT_EQ(s.download("t1-512", sink).text, "download faalde: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(s.nets() / "t1-512x15x8h-distilled.pb.gz.part"));
}

// A network the lc0 entry does not take or survive is not linked: the
// restart of the active engine, or the trial start of one that does not
// run, fails at once (the program can no longer be run, declares no
// WeightsFile, or dies on the network) or at the handshake limit of 10 s
// (the program no longer answers). Either way
// engines.json keeps its bytes, the old engine stays active, the download
// still ends, and the final message says why, naming the network.
TEST(NetDownload, ANetworkTheEngineDoesNotSurviveIsNotLinked) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool active;
    std::function<void(testing::FakeEngine& lc0, const std::string& network)> spoil;
    std::chrono::seconds limit;
    std::string error;  // "{}" stands for the network's path
  } cases[] = {
      {"not executable", true, [](testing::FakeEngine& lc0, const std::string&) { ::chmod(lc0.path().c_str(), 0644); },
       0s, "kon engine niet herstarten: Permission denied"},
      // Reads every command and answers none, its output left open.
      {"never answers", true,
       [](testing::FakeEngine& lc0, const std::string&) {
         testing::write_file(lc0.path(), "#!/bin/sh\nwhile read -r line; do :; done\n");
       },
       10s, "kon engine niet herstarten: WeightsFile={}: engine reageert niet"},
      {"not running, dies on the network", false,
       [](testing::FakeEngine& lc0, const std::string& network) {
         lc0.set_script(kLc0Declares + "exit_on_go_after setoption name WeightsFile value " + network +
                        "\nfen *\nbestmove e2e4");
       },
       0s, "WeightsFile={}: engine is afgesloten"},
      {"not running, not executable", false,
       [](testing::FakeEngine& lc0, const std::string&) { ::chmod(lc0.path().c_str(), 0644); }, 0s,
       "kon engine niet starten: Permission denied"},
      // An engine that takes no network: its handshake declares no WeightsFile.
      {"declares no network", true,
       [](testing::FakeEngine& lc0, const std::string&) { lc0.set_script("fen *\nbestmove e2e4"); }, 0s,
       "WeightsFile={}: de engine kent deze optie niet"},
      {"not running, declares no network", false,
       [](testing::FakeEngine& lc0, const std::string&) { lc0.set_script("fen *\nbestmove e2e4"); }, 0s,
       "WeightsFile={}: de engine kent deze optie niet"},
  };
  NetServer server;
  server.http().Get(kT1, [&](const httplib::Request&, httplib::Response& res) { res.set_content("net", "x/y"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeEngine lc0(kLc0Declares + "fen *\nbestmove e2e4", "lc0");
    testing::FakeEngine sf("fen *\nbestmove d2d4", "stockfish");
    NetSetup s(server);
    s.p.api_ok("POST", "/api/engines/add", json{{"name", "lc0"}, {"path", lc0.path()}});
    s.p.api_ok("POST", "/api/engines/add", json{{"name", "sf"}, {"path", sf.path()}});
    s.p.api_ok("POST", "/api/engines/select", json{{"name", c.active ? "lc0" : "sf"}});
    const int pid = s.active_pid();
    const std::string network = (s.nets() / "t1-256x10-distilled.pb.gz").string();
    const std::string list = testing::read_file(s.p.data() / "engines.json");
    c.spoil(lc0, network);  // the next start fails
    auto sink = std::make_shared<RecordingSink>();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(s.download("t1-256", sink).text, "null");
    EXPECT_LE(std::chrono::steady_clock::now() - sent, c.limit + 5s);  // room for a loaded machine
    std::string error = c.error;
    if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, network);
    EXPECT_EQ(sink->messages().back(), json({{"done", true}, {"error", error}, {"ok", false}}));
    EXPECT_EQ(testing::read_file(s.p.data() / "engines.json"), list);
    EXPECT_EQ(testing::read_file(network), "net");  // downloaded all the same
    EXPECT_EQ(s.active_pid(), pid);
  }
}

// Engine setup with detection confined to folders of the test.
struct Install {
  Install() : p(start(places)) {}
  static Program::Start start(std::shared_ptr<engine::DetectPlaces>& places) {
    places = std::make_shared<engine::DetectPlaces>();
    Program::Start s;
    s.options.detect_places = [places] { return *places; };
    return s;
  }
  std::vector<json> install(const std::string& pkg) {
    auto sink = std::make_shared<RecordingSink>();
    const testing::Outcome o = p.call("install_engine_channel", json{{"pkg", pkg}, {"channel", 1}}, sink);
    EXPECT_EQ(o.text, "null");
    return sink->messages();
  }
  std::shared_ptr<engine::DetectPlaces> places;
  testing::TempDir bin;
  Program p;
};

const json kProgressLine = json{
    {"line", "Automatisch installeren kan alleen via Homebrew (macOS). Ik zoek naar een meegeleverde of "
             "geïnstalleerde engine…"}};

json linked(const std::string& name, const std::string& path, const std::string& note) {
  return json{{"done", true}, {"name", name}, {"note", note}, {"ok", true}, {"path", path}};
}

TEST(InstallEngine, LinksWhatIsListedOrFound) {
  Install s;
  const json nothing = json{{"done", true},
                            {"error", "geen engine gevonden — installeer Stockfish en voeg het pad handmatig toe"},
                            {"ok", false}};
  EXPECT_EQ(s.install("Stockfish"), (std::vector<json>{json{{"done", true}, {"error", "onbekend pakket"}, {"ok", false}}}));
  EXPECT_EQ(s.install("lc0"), (std::vector<json>{kProgressLine, nothing}));

  // Only a Stockfish on the system: lc0 asked, Stockfish linked.
  testing::write_file(s.bin / "usr/games/stockfish", "");
  s.places->folders = {s.bin / "usr/bin", s.bin / "usr/games"};
  const std::string sf = (s.bin / "usr/games/stockfish").string();
  EXPECT_EQ(s.install("lc0"), (std::vector<json>{kProgressLine, linked("Stockfish", sf, "andere engine gevonden en gekoppeld")}));
  EXPECT_EQ(s.install("stockfish"), (std::vector<json>{kProgressLine, linked("Stockfish", sf, "al gekoppeld")}));

  // A fake lc0 in a PATH folder: found, added and saved; the second time it is listed.
  testing::FakeEngine lc0("fen *\nbestmove e2e4", "lc0");
  s.places->path_env = "relative/dir::" + fs::path(lc0.path()).parent_path().string();
  EXPECT_EQ(s.install("lc0"), (std::vector<json>{kProgressLine, linked("Leela (lc0)", lc0.path(), "gevonden en gekoppeld")}));
  EXPECT_EQ(s.install("lc0"), (std::vector<json>{kProgressLine, linked("Leela (lc0)", lc0.path(), "al gekoppeld")}));
  EXPECT_EQ(engine::load_engine_configs(s.p.data() / "engines.json"),
            (std::vector<engine::EngineConfig>{{"Stockfish", sf, {}}, {"Leela (lc0)", lc0.path(), {}}}));
  // The new entry is usable as it stands.
  s.p.api_ok("POST", "/api/engines/select", json{{"name", "Leela (lc0)"}});
}

TEST(InstallEngine, ALowerCaseEntryIsNotTheEngineAskedFor) {
  Install s;
  testing::write_file(s.bin / "usr/games/stockfish", "");
  s.places->folders = {s.bin / "usr/games"};
  const std::string sf = (s.bin / "usr/games/stockfish").string();
  ::chmod(sf.c_str(), 0755);  // only a program can be added
  s.p.api_ok("POST", "/api/engines/add", json{{"name", "stockfish"}, {"path", sf}});
  // Detection runs, but the only hit is listed already.
  EXPECT_EQ(s.install("stockfish").back()["ok"], false);
}

}  // namespace
}  // namespace app
