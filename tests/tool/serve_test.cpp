// marolin-tool serve: the one line with the address and its token, the
// program core answering through it, a clean close of the database on
// SIGINT, SIGTERM or SIGHUP (the next open needs no repair) with no engine left
// running, and the export of a database as the file the page's download
// link saves.
#include <signal.h>

#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/pgn_export.h"
#include "support/eventually.h"
#include "support/fake_engine.h"
#include "tool_process.h"

namespace tool_test {
namespace {

using nlohmann::json;

// A running `serve` on a fresh data folder and main database, ready: the
// address read from its one line, the token's header, the open finished.
struct Served {
  TempDir t;
  std::string db = t.file("main.zelk");
  ToolProcess process{{"serve", "--data", t.file("data"), "--db", db}, false};
  httplib::Headers token;
  std::unique_ptr<httplib::Client> client;

  // Reads the line and waits for the open; false (with the reason in
  // `why`) when either does not come.
  bool start(std::string& why) {
    std::smatch m;
    const std::regex line(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n$)");
    std::string out;
    if (!process.wait_for_out([&](const std::string& text) {
          out = text;
          return text.find('\n') != std::string::npos;
        }) ||
        !std::regex_match(out, m, line)) {
      why = "no address line: " + out;
      return false;
    }
    token = {{"X-Marolin-Token", m[2].str()}};
    client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(m[1]));
    // The load screen's question until the open has finished.
    json status;
    const auto answered = [&] {
      auto res = client->Get("/api/db-status", token);
      if (!res) return false;
      status = json::parse(res->body);
      return status["ready"] == true || !status["error"].is_null();
    };
    if (!test_support::eventually(answered) || status["ready"] != true) {
      why = "not ready: " + status.dump();
      return false;
    }
    return true;
  }
};

TEST(Serve, AnswersThroughTheTransportAndClosesTheDatabaseCleanlyOnASignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Served s;
    std::string why;
    ASSERT_TRUE(s.start(why)) << why;
    EXPECT_EQ(s.client->Get("/api/db-status")->status, 403);  // no token, no answer

    // A change that is written at once, through the router.
    auto added = s.client->Post("/api/engines/add", s.token, json{{"name", "sh"}, {"path", "/bin/sh"}}.dump(),
                                "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->body, R"({"ok":true})");

    s.process.signal(sig);
    const Finished done = s.process.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    bool repaired = false;
    auto reopened = store::Db::open_with_progress(s.db, [&](double) { repaired = true; });
    ASSERT_TRUE(reopened.has_value());
    EXPECT_FALSE(repaired) << "the database was not closed cleanly";
  }
}

// An engine that works for seven searches and then no longer reads its
// input never sees "quit" or the end of its input. On SIGTERM the program
// ends it all the same, with SIGTERM after 1 s (and SIGKILL after 2 s for
// one that ignores that too): a little over 2 s after the signal nothing of
// it is left, counted with room for a busy machine.
TEST(Serve, NoEngineOutlivesTheProgramNotEvenOneThatStoppedReading) {
  for (const char* also : {"", "term ignore\n"}) {
    SCOPED_TRACE(*also ? "ignores SIGTERM" : "ends on SIGTERM");
    Served s;
    std::string why;
    ASSERT_TRUE(s.start(why)) << why;
    test_support::FakeEngine fake(std::string(also) + "freeze_after 7\nfen *\ninfo depth 3 score cp 5 pv e2e4");
    for (const auto& [path, body] : {std::pair{"/api/engines/add", json{{"name", "nep"}, {"path", fake.path()}}},
                                     std::pair{"/api/engines/select", json{{"name", "nep"}}}}) {
      auto r = s.client->Post(path, s.token, body.dump(), "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->body, R"({"ok":true})");
    }
    const auto searches = [&] {
      const std::string log = fake.log();
      std::size_t n = 0;
      for (auto at = log.find("\ngo "); at != std::string::npos; at = log.find("\ngo ", at + 1)) ++n;
      return n;
    };
    // Eight analyses as the page runs them: an event stream, left once it
    // has lines (the eighth once the engine has read its "go" and frozen).
    for (std::size_t i = 1; i <= 8; ++i) {
      SCOPED_TRACE(i);
      std::string got;
      s.client->Get("/api/eval?fen=8/8/8/8/8/8/8/K6k%20w%20-%20-%200%201&lines=1", s.token,
                    [&](const char* data, std::size_t n) {
                      got.append(data, n);
                      return i < 8 ? got.find("data:") == std::string::npos : searches() < 8;
                    });
      if (i < 8) {
        ASSERT_NE(got.find("data:"), std::string::npos) << got;
      }
    }
    ASSERT_EQ(searches(), 8u);
    const int pid = fake.pid();
    ASSERT_NE(test_support::process_state(pid), 0);

    s.process.signal(SIGTERM);
    const auto gone = [&] { return test_support::process_state(pid) == 0; };
    EXPECT_TRUE(test_support::eventually(gone, std::chrono::seconds(2) + test_support::kBusyRoom))
        << "the engine's end after serve's SIGTERM: " << test_support::process_state(pid);
    EXPECT_EQ(s.process.finish().status, 0);
  }
}

// serve waits for its stop signals with them blocked and ignores SIGPIPE;
// its engines get neither. One that ignores "quit" (and the end of its
// input) ends on the SIGTERM sent a second after serve's own: its handler
// logs it. With the signal blocked it would have lived on to the SIGKILL.
TEST(Serve, EnginesStartWithNoSignalBlockedOrIgnoredAndEndOnSigterm) {
  Served s;
  std::string why;
  ASSERT_TRUE(s.start(why)) << why;
  const std::string status = s.t.file("engine-status");
  test_support::FakeEngine fake("status " + status + "\nterm log\nquit ignore\nfen *\nbestmove e2e4");
  for (const auto& [path, body] : {std::pair{"/api/engines/add", json{{"name", "nep"}, {"path", fake.path()}}},
                                   std::pair{"/api/engines/select", json{{"name", "nep"}}}}) {
    auto r = s.client->Post(path, s.token, body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, R"({"ok":true})");
  }
  const std::string inherited = test_support::read_file(status);
  EXPECT_NE(inherited.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << inherited;
  EXPECT_NE(inherited.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << inherited;
  const int pid = fake.pid();

  s.process.signal(SIGTERM);
  EXPECT_EQ(s.process.finish().status, 0);
  // serve ends only once its engines are reaped.
  EXPECT_EQ(test_support::process_state(pid), 0);
  EXPECT_TRUE(fake.log().ends_with("quit\nSIGTERM\n")) << fake.log();
}

// The page's "⤓ PGN" link: the export route's PGN text, saved as a file,
// byte for byte what the export writes (and what the desktop's route gives
// in its answer's "pgn").
TEST(Serve, ExportsADatabaseAsTheFileTheDownloadLinkSaves) {
  Served s;
  std::string why;
  ASSERT_TRUE(s.start(why)) << why;
  const std::string pgn =
      "[White \"Wit, \\\"Jan\\\"\"]\n[Black \"Zwart\"]\n[Result \"1-0\"]\n\n1. e4 {open} e5 (1... c5 2. Nf3) 2. Qh5 Nc6 "
      "3. Bc4 Nf6 4. Qxf7# 1-0\n\n[White \"B\"]\n[Black \"A\"]\n\n1. d4 d5 *\n";
  auto started = s.client->Post("/api/import?db=eigen&create=1", s.token, pgn, "application/x-chess-pgn");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  json progress;
  const auto done = [&] {
    auto res = s.client->Get("/api/import/progress", s.token);
    if (!res) return false;
    progress = json::parse(res->body);
    return progress["done"] == true;
  };
  ASSERT_TRUE(test_support::eventually(done)) << "the import's end: " << progress.dump();
  ASSERT_EQ(progress["error"], nullptr) << progress.dump();

  auto exported = s.client->Get("/api/export?db=eigen", s.token);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200);
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/x-chess-pgn; charset=utf-8");
  EXPECT_EQ(exported->get_header_value("Content-Disposition"), "attachment; filename*=UTF-8''eigen.pgn");
  const std::string file = exported->body;

  auto unknown = s.client->Get("/api/export?db=onbekend", s.token);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, R"({"error":"database bestaat niet"})");
  EXPECT_EQ(s.client->Get("/api/export?db=eigen")->status, 403);  // no token, no file

  s.process.signal(SIGTERM);
  ASSERT_EQ(s.process.finish().status, 0);
  auto db = store::Db::open(s.t.file("main.collections/eigen.zelk"));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  std::string written;
  ASSERT_TRUE(store::export_pgn(**db, [&](std::string_view game) {
                written += game;
                return true;
              }).has_value());
  EXPECT_EQ(file, written);
  EXPECT_TRUE(file.starts_with("[Event \"?\"]\n[Site \"?\"]\n[Date \"????.??.??\"]\n[Round \"?\"]\n"
                               "[White \"Wit, \\\"Jan\\\"\"]\n[Black \"Zwart\"]\n[Result \"1-0\"]\n\n"
                               "1. e4 {open} 1... e5 (1... c5 2. Nf3) 2. Qh5 Nc6 3. Bc4 Nf6 4. Qxf7# 1-0\n"))
      << file;
}

}  // namespace
}  // namespace tool_test
