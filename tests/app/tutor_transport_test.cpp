// The tutor's routes as the page reaches them: over loopback HTTP through
// the test transport, on a program started on a small imported database.
// Every answer must be the router's own (the same JSON, the same failure
// text as {"error"} with status 400), and what the writes leave in the
// user's folders must be what the reads then see.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "served.h"
#include "store/test_support.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::Program;
using testing::Served;
using testing::TempDir;

// Two games reach the Nimzo-Indian tabiya at ply 6; the first plays a3 at
// ply 9. ECO in lower case and missing, as users' files have them.
constexpr const char* kGames = R"([Event "1"]
[ECO "e21"]
[Result "*"]

1. d4 Nf6 2. c4 e6 3. Nc3 Bb4 4. e3 O-O 5. a3 Bxc3+ 6. bxc3 *

[Event "2"]
[Result "*"]

1. a3 e5 2. e4 *

[Event "3"]
[ECO "E32"]
[Result "*"]

1. d4 Nf6 2. c4 e6 3. Nc3 Bb4 4. Qc2 O-O 5. Bd2 *
)";

constexpr const char* kA3 = "id = \"a3\"\nnaam = \"Pion op a3\"\n[pionnen.wit]\naanwezig = [\"a3\"]\n[pionnen.zwart]\n";
constexpr const char* kOwnTabiya = "id = \"eigen\"\nnaam = \"Eigen a3\"\nzetten = \"1.a3\"\n";
constexpr const char* kNimzo = "rnbq1rk1/pppp1ppp/4pn2/8/1bPP4/2N1P3/PP3PPP/R1BQKBNR w KQ - 1 5";

// A program on a data folder whose main database holds kGames, with the
// user's tutor folders beside it (neither folder variable set).
struct TutorServed {
  TutorServed() : served(transport::FileSource{}, start()) {}

  static Program::Start start_in(const fs::path& data) {
    ::unsetenv("MAROLIN_STRUCTURES_DIR");
    ::unsetenv("MAROLIN_TABIYAS_DIR");
    fs::create_directories(data);
    store::testing::import_text(*store::testing::open_db((data / "chess.zelk").string()), kGames);
    Program::Start s;
    s.data_dir = data;
    return s;
  }
  Program::Start start() { return start_in(folder.path() / "data"); }
  fs::path data() const { return folder.path() / "data"; }

  // The answer over HTTP, which must equal the router's through the api
  // command: status 200 with its JSON, or 400 with {"error": its text}.
  json ask(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto res = method == "GET" ? served.get(path) : served.post(path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return nullptr;
    return json{{"status", res->status}, {"body", json::parse(res->body)}};
  }
  // A read: the same answer over HTTP and through the api command.
  json read(const std::string& method, const std::string& path, const json& body = nullptr) {
    const json http = ask(method, path, body);
    testing::Outcome direct = served.p.call("api", json{{"method", method}, {"path", path}, {"body", body}});
    if (direct.ok) {
      EXPECT_EQ(http, json({{"status", 200}, {"body", direct.value()}})) << method << " " << path;
    } else {
      EXPECT_EQ(http, json({{"status", 400}, {"body", {{"error", direct.text}}}})) << method << " " << path;
    }
    return http["body"];
  }

  TempDir folder;
  Served served;
};

TEST(TutorThroughTransport, ReadsAnswerAsTheRouterDoes) {
  TutorServed s;
  struct Case {
    const char* method;
    const char* path;
    json body;
    bool ok;
  };
  const Case cases[] = {
      {"GET", "/api/tutor/structures", nullptr, true},
      {"GET", "/api/tutor/structures/carlsbad", nullptr, true},
      {"GET", "/api/tutor/structures/bestaat-niet", nullptr, false},
      {"GET", "/api/tabiyas", nullptr, true},
      {"POST", "/api/tutor/validate", {{"toml", kA3}}, true},
      {"POST", "/api/tutor/validate", {{"toml", "id = = 1"}}, true},
      {"POST", "/api/tutor/classify", {{"fen", kNimzo}}, true},
      {"POST", "/api/tutor/classify", {{"fen", "geen fen"}}, false},
      {"POST", "/api/tutor/tabiya_fen", {{"zetten", "1.d4 Pf6 2.c4 e6 3.Pc3 Lb4"}}, true},
      {"POST", "/api/tutor/tabiya_fen", {{"zetten", "1.e5"}}, false},
      {"POST", "/api/tutor/structure_coverage", {{"toml", kA3}, {"eco", ""}}, true},
      {"POST", "/api/tutor/tabiyas_for_structure", {{"toml", kA3}, {"max_ply", 12}}, true},
      {"POST", "/api/tutor/eco_crosstab", {{"eco", "E"}}, true},
      // The first missing required field, for every route that has one.
      {"POST", "/api/tutor/save", json::object(), false},
      {"POST", "/api/tutor/delete", json::object(), false},
      {"POST", "/api/tutor/validate", json::object(), false},
      {"POST", "/api/tutor/classify", json::object(), false},
      {"POST", "/api/tutor/tabiya_fen", json::object(), false},
      {"POST", "/api/tutor/tabiya_save", json::object(), false},
      {"POST", "/api/tutor/tabiya_delete", json::object(), false},
      {"POST", "/api/tutor/structure_coverage", {{"eco", "E"}}, false},
      {"POST", "/api/tutor/tabiyas_for_structure", {{"max_ply", 3}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.dump());
    const json http = s.ask(c.method, c.path, c.body);
    EXPECT_EQ(http["status"], c.ok ? 200 : 400);
    s.read(c.method, c.path, c.body);
  }
  EXPECT_EQ(s.read("POST", "/api/tutor/save", json::object()), json({{"error", "veld ontbreekt: toml"}}));
  EXPECT_EQ(s.read("POST", "/api/tutor/tabiya_delete", json::object()), json({{"error", "veld ontbreekt: id"}}));

  // The stored games reached the coverage: game 1 fits a3 at ply 9, game 2 at ply 1.
  const json coverage = s.read("POST", "/api/tutor/structure_coverage", json{{"toml", kA3}, {"eco", ""}});
  EXPECT_EQ(coverage["scanned"], 3);
  int matched = 0;
  for (const json& row : coverage["per_eco"]) matched += row["matched"].get<int>();
  EXPECT_EQ(matched, 2) << coverage.dump();
  const json crosstab = s.read("POST", "/api/tutor/eco_crosstab", json{{"eco", "E"}});
  EXPECT_EQ(crosstab["scanned"], 2) << crosstab.dump();
}

TEST(TutorThroughTransport, WritesLandInTheUserFoldersAndAreReadBack) {
  TutorServed s;
  const fs::path structures = s.data() / "chess.structures";
  const fs::path tabiyas = s.data() / "chess.tabiyas";

  // A structure of the user's: saved, listed, read, in its file.
  EXPECT_EQ(s.ask("POST", "/api/tutor/save", json{{"toml", kA3}})["status"], 200);
  EXPECT_TRUE(fs::exists(structures / "a3.toml"));
  const json mine = s.read("GET", "/api/tutor/structures/a3");
  EXPECT_EQ(mine["bron"], "eigen");
  EXPECT_EQ(mine["toml"], kA3);
  EXPECT_EQ(mine["structuur"]["naam"], "Pion op a3");
  const json listed = s.read("GET", "/api/tutor/structures");
  EXPECT_NE(listed.dump().find("\"a3\""), std::string::npos);

  // A tabiya of the user's counts where the stored games reach it.
  EXPECT_EQ(s.ask("POST", "/api/tutor/tabiya_save", json{{"toml", kOwnTabiya}})["status"], 200);
  EXPECT_TRUE(fs::exists(tabiyas / "eigen.toml"));
  EXPECT_NE(s.read("GET", "/api/tabiyas").dump().find("Eigen a3"), std::string::npos);
  const json own = s.read("POST", "/api/tutor/structure_coverage", json{{"toml", kA3}, {"eco", "??"}});
  ASSERT_EQ(own["per_eco"].size(), 1u) << own.dump();
  EXPECT_EQ(own["per_eco"][0]["tabiya_naam"], "Eigen a3");

  // An id that would leave the folder is refused before it reaches a path.
  for (const char* bad : {"../a3", "a/b"}) {
    SCOPED_TRACE(bad);
    const json refused = s.ask("POST", "/api/tutor/delete", json{{"id", bad}});
    EXPECT_EQ(refused["status"], 400);
    EXPECT_TRUE(refused["body"].contains("error"));
  }
  EXPECT_TRUE(fs::exists(structures / "a3.toml"));

  // Deleting both: gone from the folders and from the answers.
  EXPECT_EQ(s.ask("POST", "/api/tutor/tabiya_delete", json{{"id", "eigen"}})["status"], 200);
  EXPECT_EQ(s.ask("POST", "/api/tutor/delete", json{{"id", "a3"}})["status"], 200);
  EXPECT_FALSE(fs::exists(tabiyas / "eigen.toml"));
  EXPECT_FALSE(fs::exists(structures / "a3.toml"));
  EXPECT_EQ(s.read("GET", "/api/tabiyas").dump().find("Eigen a3"), std::string::npos);
  EXPECT_EQ(s.ask("GET", "/api/tutor/structures/a3")["status"], 400);
}

}  // namespace
}  // namespace app
