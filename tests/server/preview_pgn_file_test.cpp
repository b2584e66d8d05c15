#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fen_services.h"
#include "pgn/tokenizer.h"
#include "pgn_fixtures.h"
#include "server/json_views.h"
#include "server/pgn_files.h"
#include "store/test_support.h"

namespace server {
namespace {

using namespace server::testing;
using nlohmann::json;

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() { fs::create_directories(tmp); }

  json preview(const std::string& path, uint64_t max_games = 500) {
    auto answer = preview_pgn_file(path, max_games, TempOptions{tmp.string()});
    EXPECT_TRUE(answer) << answer.error().text;
    return answer ? json::parse(*answer) : json();
  }

  store::testing::TempDir dir;
  fs::path base = fs::path(dir.file("tmp")).parent_path();
  fs::path tmp = base / "tmp";
};

TEST_F(PreviewTest, GamesOfAFixture) {
  write_file(base / "f.pgn", kFixturePgn);
  json answer = preview((base / "f.pgn").string());
  EXPECT_EQ(answer["total"], 4);
  EXPECT_EQ(answer["truncated"], false);
  const json& games = answer["games"];
  ASSERT_EQ(games.size(), 4u);

  EXPECT_EQ(games[0]["meta"].dump(),
            R"({"belo":2400,"black":"Beta","date":"2021.03.04","eco":"A00","event":"Annotated",)"
            R"("opening":"Header opening","result":"1-0","round":"2","site":"Here","welo":2500,"white":"Alpha"})");
  auto first = core::legal_moves_from_fen(START_FEN).value();
  auto e4 = std::find_if(first.begin(), first.end(), [](const auto& m) { return m.uci == "e2e4"; });
  EXPECT_EQ(games[0]["plies"][0], (json{{"fen", e4->fen}, {"san", "e4"}}));
  std::vector<std::string> sans;
  for (const auto& ply : games[0]["plies"]) sans.push_back(ply["san"]);
  EXPECT_EQ(sans, (std::vector<std::string>{"e4", "e5", "Nf3", "Nc6", "Bb5", "a6"}));
  const json& root = games[0]["tree"]["root"];
  EXPECT_EQ(root[0]["comment"], "best by test");
  EXPECT_EQ(root[1]["variations"][0][0]["san"], "c5");
  EXPECT_EQ(root[4]["nags"], json::array({1}));

  EXPECT_EQ(games[1]["tree"], nullptr);
  EXPECT_EQ(games[1]["plies"].size(), 3u);
  EXPECT_EQ(games[1]["meta"]["welo"], 0);
  EXPECT_EQ(games[2]["plies"].size(), 4u);  // stops before the illegal fifth half-move
  EXPECT_EQ(games[3]["plies"], json::array());
  EXPECT_EQ(games[3]["meta"]["eco"], "");
}

TEST_F(PreviewTest, OnlyTheFirstMaxGamesAreShown) {
  struct Case {
    int games;
    uint64_t max_games;
    size_t shown;
    bool truncated;
  } cases[] = {{1200, 500, 500, true}, {3, 500, 3, false}, {500, 500, 500, false},
               {3, 0, 0, true},        {0, 500, 0, false}};
  for (const auto& c : cases) {
    write_file(base / "many.pgn", store::testing::random_games(c.games, 5, 8));
    json answer = preview((base / "many.pgn").string(), c.max_games);
    EXPECT_EQ(answer["total"], c.games);
    EXPECT_EQ(answer["games"].size(), c.shown);
    EXPECT_EQ(answer["truncated"], c.truncated);
  }
}

// The same games whether the file is plain, gzip or inside a 7z archive;
// the file taken out of the archive is gone afterwards, and a user's file
// named as an unpacker beside the archive would name its output survives.
TEST_F(PreviewTest, ArchivesAndGzipShowTheSameGames) {
  write_file(base / "f.pgn", kFixturePgn);
  json plain = preview((base / "f.pgn").string());
  write_gz(base / "f.pgn.gz", {std::string(kFixturePgn.substr(0, 100)), std::string(kFixturePgn.substr(100))});
  EXPECT_EQ(preview((base / "f.pgn.gz").string()), plain);

  write_file(base / "f.x.pgn", "[Event \"mine\"]\n*\n");
  write_7z(base / "f.7z", {{"f.pgn", std::string(kFixturePgn)}});
  EXPECT_EQ(preview((base / "f.7z").string()), plain);
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(read_file(base / "f.x.pgn"), "[Event \"mine\"]\n*\n");
}

// The moves of a file's games share one budget, about one game view's: in
// file order the games are shown with their moves while their views fit it
// together (the first whatever its view takes), and from the first that
// does not fit on they are listed by their header alone. Importing the
// file still stores every game whole. (Thirty repertoire chapters gave an
// answer of 207 MiB.)
TEST_F(PreviewTest, TheMovesOfItsGamesShareOneBudget) {
  constexpr int kChapters = 30;
  std::string text = store::testing::random_games(2, 11, 20);
  store::testing::TreeTally tally;
  for (int i = 0; i < kChapters; ++i) text += "\n" + store::testing::repertoire_game(6'000, 8, 300 + i, tally);
  text += "\n" + store::testing::random_games(1, 12, 20);
  write_file(base / "chapters.pgn", text);
  const std::string path = (base / "chapters.pgn").string();

  const std::string answer = preview_pgn_file(path, 500, TempOptions{tmp.string()}).value();
  EXPECT_LT(answer.size(), 8'000'000u);
  const json got = json::parse(answer);
  const std::size_t games = 2 + kChapters + 1;
  EXPECT_EQ(got["total"], games);
  EXPECT_EQ(got["truncated"], false);
  ASSERT_EQ(got["games"].size(), games);
  // A chapter's view takes nearly the whole budget: the two short games
  // and the first chapter fit; the second chapter does not, and neither
  // does anything after it, the short game at the end included.
  ASSERT_EQ(got["with_moves"], 3);
  std::size_t shown_bytes = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& g = got["games"][i];
    EXPECT_FALSE(g["plies"].empty()) << i;
    shown_bytes += g.dump().size();
  }
  EXPECT_NE(got["games"][2]["tree"], nullptr);
  EXPECT_LE(shown_bytes, kPreviewMovesBytes);

  auto db = store::testing::open_db(dir.file("chapters.zelk"));
  const store::ImportStats stats = store::testing::import_text(*db, text);
  EXPECT_EQ(stats.games, games);
  EXPECT_EQ(stats.truncated_games, 0u);
  for (std::size_t i = 3; i < games; ++i) {
    SCOPED_TRACE(fmt::format("game {}", i));
    const json& g = got["games"][i];
    EXPECT_EQ(g["plies"], json::array());
    EXPECT_EQ(g["tree"], nullptr);
    EXPECT_EQ(g["cut"], nullptr);
    EXPECT_EQ(g["meta"], game_to_json(*db, static_cast<uint32_t>(i)).value().value()["meta"]);
    if (i < 2 + kChapters) {
      EXPECT_EQ(db->game_tree(static_cast<uint32_t>(i)).value()->root[0].variations.size(), 6'000u) << "stored whole";
    }
  }
}

// A game the reader cut at one of its bounds says so in "cut", also when
// its view shows all it holds and when it is listed by its header alone;
// a game that holds exactly a bound's worth is whole.
TEST_F(PreviewTest, AGameTheReaderCutSaysSo) {
  const std::string at = "[Event \"at\"]\n\n1. e4 {" + std::string(pgn::kMaxTextBytes, 'x') + "} e5 *\n\n";
  write_file(base / "at.pgn", at);
  const json whole = preview((base / "at.pgn").string());
  ASSERT_EQ(whole["games"].size(), 1u);
  EXPECT_EQ(whole["games"][0]["cut"], nullptr);
  EXPECT_EQ(whole["games"][0]["plies"].size(), 2u);

  const std::string over = "[Event \"over\"]\n\n1. e4 {" + std::string(pgn::kMaxTextBytes + 1, 'x') + "} e5 *\n\n";
  write_file(base / "over.pgn", over + over + "[Event \"plain\"]\n\n1. d4 *\n");
  const json cut = preview((base / "over.pgn").string());
  ASSERT_EQ(cut["games"].size(), 3u);
  EXPECT_EQ(cut["with_moves"], 1);
  const json& shown = cut["games"][0];
  EXPECT_EQ(shown["cut"], json::parse(R"({"comments":{"held":1,"shown":1},"header":{"held":1,"shown":1},)"
                                      R"("moves":{"held":1,"shown":1},"nags":{"held":0,"shown":0},"reader":true,)"
                                      R"("variations":{"held":0,"shown":0}})"));
  EXPECT_EQ(shown["tree"]["root"][0]["comment"].get<std::string>().size(), pgn::kMaxTextBytes);
  EXPECT_EQ(cut["games"][1]["cut"], json::parse(R"({"header":{"held":1,"shown":1},"reader":true})"));
  EXPECT_EQ(cut["games"][2]["cut"], nullptr);
}

TEST_F(PreviewTest, Failures) {
  auto missing = preview_pgn_file((base / "missing.pgn").string(), 10, TempOptions{tmp.string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");

  write_7z(base / "empty.7z", {{"readme.txt", "x"}});
  auto no_pgn = preview_pgn_file((base / "empty.7z").string(), 10, TempOptions{tmp.string()});
  ASSERT_FALSE(no_pgn);
  EXPECT_EQ(no_pgn.error().text, "geen .pgn bestand gevonden in het archief");

  std::string games = store::testing::random_games(300, 3, 20);
  write_gz(base / "bad.pgn", {games});
  std::string bytes = read_file(base / "bad.pgn");
  write_file(base / "bad.pgn", bytes.substr(0, bytes.size() / 2));
  auto cut = preview_pgn_file((base / "bad.pgn").string(), 10, TempOptions{tmp.string()});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, FileErrorCode::Io);
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace server
