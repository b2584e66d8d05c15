// marolin-tool serve: the one line with the address and its token, the
// program core answering through it, a clean close of the database on
// SIGINT or SIGTERM (the next open needs no repair), and the export of a
// database as the file the page's download link saves.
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
    if (!test_support::eventually(answered, std::chrono::minutes(1)) ||
        status["ready"] != true) {
      why = "not ready: " + status.dump();
      return false;
    }
    return true;
  }
};

TEST(Serve, AnswersThroughTheTransportAndClosesTheDatabaseCleanlyOnASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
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
  ASSERT_TRUE(test_support::eventually(done, std::chrono::minutes(1))) << progress.dump();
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
