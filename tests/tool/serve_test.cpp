// marolin-tool serve: the one line with the address and its token, the
// program core answering through it, and a clean close of the database on
// SIGINT or SIGTERM (the next open needs no repair).
#include <signal.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "tool_process.h"

namespace tool_test {
namespace {

using nlohmann::json;

TEST(Serve, AnswersThroughTheTransportAndClosesTheDatabaseCleanlyOnASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir t;
    const std::string db = t.file("main.zelk");
    ToolProcess serve({"serve", "--data", t.file("data"), "--db", db}, false);
    std::smatch m;
    const std::regex line(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n$)");
    std::string out;
    ASSERT_TRUE(serve.wait_for_out([&](const std::string& text) {
      out = text;
      return text.find('\n') != std::string::npos;
    }));
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    const int port = std::stoi(m[1]);
    const httplib::Headers token{{"X-Marolin-Token", m[2].str()}};
    httplib::Client client("127.0.0.1", port);

    // The load screen's question until the open has finished.
    json status;
    for (int i = 0; i < 6000; ++i) {
      auto res = client.Get("/api/db-status", token);
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      status = json::parse(res->body);
      if (status["ready"] == true || !status["error"].is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status["ready"], true) << status.dump();
    EXPECT_EQ(client.Get("/api/db-status")->status, 403);  // no token, no answer

    // A change that is written at once, through the router.
    auto added = client.Post("/api/engines/add", token, json{{"name", "sh"}, {"path", "/bin/sh"}}.dump(),
                             "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->body, R"({"ok":true})");

    serve.signal(sig);
    const Finished done = serve.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    bool repaired = false;
    auto reopened = store::Db::open_with_progress(db, [&](double) { repaired = true; });
    ASSERT_TRUE(reopened.has_value());
    EXPECT_FALSE(repaired) << "the database was not closed cleanly";
  }
}

}  // namespace
}  // namespace tool_test
