// marolin-tool serve-check: one request through the router from the
// command line; the answer on standard output, a failure's text on
// standard error with exit status 1, and a started job finished before the
// tool returns.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "store/db.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Arguments are passed in single quotes; the tests' own texts hold none.
ToolRun serve_check(const testing::Folder& f, const std::string& args) {
  const fs::path out = f.root / "out.txt";
  const fs::path err = f.root / "err.txt";
  const std::string command = std::string(MAROLIN_TOOL_PATH) + " serve-check '" + f.main.string() + "' " + args +
                              " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  ToolRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

TEST(ServeCheck, AnswersFailuresAndStartedJobs) {
  testing::Folder f;
  ToolRun progress = serve_check(f, "GET '/api/import/progress?x=1'");
  EXPECT_EQ(progress.status, 0);
  EXPECT_EQ(progress.out,
            R"({"dl_total":0,"done":false,"downloaded":0,"error":null,"parsed":0,"phase":"idle","result":null,)"
            R"("running":false,"total":0})"
            "\n");
  EXPECT_EQ(progress.err, "");
  EXPECT_TRUE(fs::exists(f.main));
  EXPECT_TRUE(fs::exists(f.root / "chess-puzzles.zelk"));

  ToolRun unknown = serve_check(f, "POST /api/nope '{\"a\":1}'");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "onbekend endpoint: POST /api/nope\n");

  ToolRun bad_body = serve_check(f, "POST /api/import/cancel '{kapot'");
  EXPECT_EQ(bad_body.status, 1);

  // A reclassification started by the tool has done its work when the tool
  // returns: the game carries its classified opening.
  {
    auto db = store::Db::open(f.main.string());
    ASSERT_TRUE(db.has_value());
    pgn::MemorySource game("[White \"a\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 *\n");
    ASSERT_TRUE((*db)->import_batched(game, 10, nullptr).has_value());
  }
  ToolRun started = serve_check(f, "POST /api/openings/reclassify");
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.out, "{\"started\":true}\n");
  auto db = store::Db::open(f.main.string());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto opening = (*db)->classified_opening(0);
  ASSERT_TRUE(opening.has_value());
  ASSERT_TRUE(opening->has_value());
  EXPECT_EQ((*opening)->eco, "C70");
}

}  // namespace
}  // namespace server
