// The sacrifice review routes through dispatch on a scanned database: the
// filtered list and its query keys, the offer histogram, tag counts, and
// the user's tags and verdicts with the checks on their bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sacrifice_fixture.h"
#include "store/db.h"
#include "store/sacrifice_review.h"

namespace server {
namespace {

using store::testing::kEnPassant;
using store::testing::kExchange;
using store::testing::kGreekGift;
using store::testing::kHungKnight;
using store::testing::kLegal;
using store::testing::kWorked;
using testing::json;
using Ids = std::vector<uint32_t>;

// The request bodies below write this id as a literal 41, so a change here must be made there too.
constexpr uint32_t kNeverStored = 41;  // a candidate whose game id was never used

// The offer games scanned with per-piece floors, the Greek gift appended
// from a lower floor, a user verdict and tags set through the routes, an
// engine judgement saved by hand, a candidate of a game that never existed
// and the hung-knight game deleted.
class SacrificeRoutes : public ::testing::Test {
 protected:
  // The order matters: the verdict and tags need candidates that the scans have stored, and the
  // hung-knight game is deleted only after the scans, which read candidates from the stored games.
  void SetUp() override {
    ASSERT_EQ(s.scan("?mode=per_piece")["result"], json({{"found", 5}}));
    // At a general floor of 200 the scan meets four candidates, but three are stored already, so
    // only the Greek gift is written and counted. Without append=1 the per-piece results would be
    // replaced.
    ASSERT_EQ(s.scan("?min_loss_cp=200&append=1")["result"], json({{"found", 1}}));
    s.ok("POST", "/api/sacrifices/verdict", json::parse(R"({"game_id":1,"ply":24,"verdict":"blunder"})"));
    s.ok("POST", "/api/sacrifices/tags", json::parse(R"({"game_id":0,"ply":13,"tags":["Aanval","Klassiek"]})"));
    s.ok("POST", "/api/sacrifices/tags", json::parse(R"({"game_id":5,"ply":21,"tags":["blunder?"]})"));

    auto pending = store::pending_sacrifices(*s.state->db());
    ASSERT_TRUE(pending);
    // Each pair is copied, so the edits touch only the local hit, which is then saved under its
    // own key. The two evaluations give the swing checked later: 50 - (-600) = 650.
    for (auto [key, hit] : *pending) {
      if (hit.game_id != kLegal) continue;
      hit.eval_before_cp = 50;
      hit.eval_after_cp = -600;
      hit.verdict = store::SacVerdict::Sacrifice;
      ASSERT_TRUE(store::save_sacrifice_evals(*s.state->db(), std::vector<store::KeyedSacrifice>{{key, hit}}));
    }
    store::SacrificeHit odd;
    odd.game_id = kNeverStored;
    odd.ply = 1;
    odd.san = "e4";
    odd.material_delta_cp = -500;
    // Written straight into the store, since a scan walks stored games and could not produce a
    // candidate without one.
    store::testing::put_hit(s.store(), odd);
    auto deleted = s.state->db()->delete_game(kHungKnight);
    ASSERT_TRUE(deleted && *deleted);
  }

  // Keeps the order of the answer, so comparisons with this result check the sorting as well as
  // the selection.
  Ids listed(const std::string& query) {
    const json answer = s.ok("GET", "/api/sacrifices" + query);
    Ids out;
    for (const json& row : answer["hits"]) out.push_back(row["game_id"].get<uint32_t>());
    return out;
  }

  // A new fixture object, and so a new database, is made for each test; edits in one test don't
  // reach the next.
  testing::SacrificeState s;
};

TEST_F(SacrificeRoutes, TheListJoinsEachCandidate) {
  json all = s.ok("GET", "/api/sacrifices");
  // Five from the first scan, one appended and one put by hand. Deleting a game does not take its
  // candidate off the list.
  EXPECT_EQ(all["total"], 7);
  ASSERT_EQ(all["hits"].size(), 7u);
  EXPECT_EQ(listed(""), (Ids{kGreekGift, kExchange, kLegal, kEnPassant, kHungKnight, kWorked, kNeverStored}));

  json legal = all["hits"][2];
  // These two texts are checked for shape only, then erased so that the exact comparison below
  // doesn't depend on them.
  EXPECT_TRUE(legal["eco"].is_string() && !legal["eco"].get<std::string>().empty()) << legal.dump();
  EXPECT_TRUE(legal["opening"].is_string()) << legal.dump();
  legal.erase("eco");
  legal.erase("opening");
  // The piece and square name what is offered, not what moves: the knight plays Nxe5, but the
  // queen on d1 is left to be taken.
  EXPECT_EQ(legal, json::parse(R"({"black":"Saint Brie","black_elo":0,"eval_after_cp":-600,"eval_before_cp":50,
      "game_id":2,"material_delta_cp":-700,"min_elo":0,"piece":"Q","ply":9,"san":"Nxe5","square":"d1",
      "swing_cp":650,"tags":[],"verdict":"sacrifice","white":"Legall","white_elo":1900})"));

  EXPECT_EQ(all["hits"][0]["tags"], json({"Aanval", "Klassiek"}));
  EXPECT_EQ(all["hits"][1]["verdict"], "blunder");  // the user's
  EXPECT_EQ(all["hits"][3]["square"], "d5");        // taken en passant
  // The move is kept with the candidate and survives the deletion, while the players, offered
  // piece and square are blank or null without the game. The swing is null because this candidate
  // was never evaluated.
  const json& deleted = all["hits"][4];
  EXPECT_EQ(deleted["san"], "Ng5");
  EXPECT_EQ(deleted["white"], "");
  EXPECT_EQ(deleted["piece"], nullptr);
  EXPECT_EQ(deleted["square"], nullptr);
  EXPECT_EQ(deleted["swing_cp"], nullptr);
}

TEST_F(SacrificeRoutes, ListQueryKeys) {
  const Ids every = {kGreekGift, kExchange, kLegal, kEnPassant, kHungKnight, kWorked, kNeverStored};
  struct Case {
    const char* query;
    Ids expected;
  };
  // In a query string "+" decodes to a space, so "T+x+L%7CP" is "T x L|P" and a real plus must be
  // sent as %2B. Candidates without an evaluation match no evaluation bound: eval_before_max=49
  // excludes the Legal game at 50 and returns nothing at all.
  const std::vector<Case> cases = {
      {"?limit=0", every},
      {"?limit=abc", every},
      {"?offset=-5", every},
      {"?offset=2&limit=3", {kLegal, kEnPassant, kHungKnight}},
      {"?offset=%2B6", {kNeverStored}},
      {"?verdict=Blunder", {kExchange}},
      {"?verdict=sacrifice", {kLegal}},
      {"?verdict=pending", {kGreekGift, kEnPassant, kHungKnight, kWorked, kNeverStored}},
      {"?verdict=", every},
      {"?tagged_only=true", every},
      {"?tagged_only=1", {kGreekGift, kWorked}},
      {"?tag=AAN", {kGreekGift}},
      {"?min_rating=70000", every},
      {"?min_rating=2000", {kGreekGift, kExchange, kWorked}},
      {"?eval_before_min=-300", {kLegal}},
      {"?eval_before_max=49", {}},
      {"?swing_min=650&swing_max=650", {kLegal}},
      {"?material_min=-200", {kExchange, kEnPassant}},
      {"?material_max=-320&material_min=-320", {kHungKnight, kWorked}},
      {"?piece=queen", {kLegal}},
      {"?kind=Licht", {kGreekGift, kWorked}},
      {"?square=G5", {kWorked}},
      {"?trade=T+x+L%7CP", {kExchange}},
      {"?opening=SICILIAN", {kExchange}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json answer = s.ok("GET", std::string("/api/sacrifices") + c.query);
    EXPECT_EQ(listed(c.query), c.expected);
    // The total counts matches before paging: offset=2 with limit=3 lists three rows but still
    // answers 7. A new paged row must begin with "?offset" to be checked this way.
    const bool paged = std::string_view(c.query).starts_with("?offset");
    EXPECT_EQ(answer["total"], paged ? every.size() : c.expected.size());
  }
  const std::string refused = "verdict `maybe` must be one of pending/sacrifice/blunder/unclear";
  EXPECT_EQ(s.failure("GET", "/api/sacrifices?verdict=maybe"), refused);
  EXPECT_EQ(s.failure("GET", "/api/sacrifices/histogram?verdict=maybe"), refused);
}

TEST_F(SacrificeRoutes, HistogramCountsOfferedPiecesAndSquares) {
  // Neither the deleted game's candidate nor the one without a game counts.
  const json all = json::parse(R"({"combos":[{"count":1,"piece":"B","square":"h7"},
      {"count":1,"piece":"N","square":"g5"},{"count":1,"piece":"P","square":"d5"},
      {"count":1,"piece":"Q","square":"d1"},{"count":1,"piece":"R","square":"c3"}]})");
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/histogram"), all);
  // The histogram ignores piece, square and paging; applied as filters, a queen on a1 would have
  // left no combination.
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/histogram?piece=Q&square=a1&offset=5&limit=1"), all);
  // The other filters do apply, and "licht" matches in lower case as well.
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/histogram?kind=licht&tagged_only=1"),
            json::parse(R"({"combos":[{"count":1,"piece":"B","square":"h7"},
                                      {"count":1,"piece":"N","square":"g5"}]})"));
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/histogram?verdict=unclear"), json::parse(R"({"combos":[]})"));
}

TEST_F(SacrificeRoutes, TagsAreCleanedStoredAndCounted) {
  // With equal counts the tags are ordered without regard to letter case; by byte value "blunder?"
  // would come after "Klassiek".
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/tags"),
            json::parse(R"({"tags":[{"count":1,"tag":"Aanval"},{"count":1,"tag":"blunder?"},
                                    {"count":1,"tag":"Klassiek"}]})"));
  // The list replaces the old one, so "blunder?" disappears. "  AANVAL " is trimmed and dropped as
  // a repeat of "Aanval", whose first spelling stays; the empty text and the number 7 are skipped
  // without failing the request.
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/tags",
                 json::parse(R"({"game_id":5,"ply":21,"tags":["Aanval","  AANVAL ","",7,"Stuk weg"]})")),
            json::parse(R"({"ok":true,"tags":["Aanval","Stuk weg"]})"));
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/tags"),
            json::parse(R"({"tags":[{"count":2,"tag":"Aanval"},{"count":1,"tag":"Klassiek"},
                                    {"count":1,"tag":"Stuk weg"}]})"));
  // No list (or not a list) removes the candidate's tags.
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/tags", json::parse(R"({"game_id":5,"ply":21})")),
            json::parse(R"({"ok":true,"tags":[]})"));
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/tags", json::parse(R"({"game_id":0,"ply":13,"tags":"Aanval"})")),
            json::parse(R"({"ok":true,"tags":[]})"));
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/tags"), json::parse(R"({"tags":[]})"));
}

TEST_F(SacrificeRoutes, AVerdictIsReadAsAnyLetterCaseAndAnsweredWithOkAlone) {
  // Game 41 does not exist, yet the edit succeeds: a stored candidate is enough.
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/verdict", json::parse(R"({"game_id":41,"ply":1,"verdict":"Unclear"})")),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(listed("?verdict=unclear"), Ids{kNeverStored});
  // The user's "pending" wins over the engine's judgement.
  s.ok("POST", "/api/sacrifices/verdict", json::parse(R"({"game_id":2,"ply":9,"verdict":"PENDING"})"));
  EXPECT_EQ(listed("?verdict=sacrifice"), Ids{});
}

// The edits check their body in a fixed order and write nothing when a
// check fails. A game id or ply beyond its type is refused: cut to its low
// bits it would name another candidate (ply 65,537 is ply 1).
TEST_F(SacrificeRoutes, EditsRefuseBodiesThatNameNoCandidate) {
  struct Case {
    const char* body;  // null: no body at all
    // Null where the tags edit would accept the body. It is then not sent, because a body without
    // a tags list clears the candidate's tags instead of failing.
    const char* tags_failure;
    const char* verdict_failure;
  };
  // 4294967337 is 2^32 + 41, so its low 32 bits would name game 41. 41.0 and 4.1e1 equal 41 but
  // parse as floating-point numbers, and those are refused too. Where several fields are wrong or
  // absent, the game id is reported before the ply, and the ply before the verdict.
  const std::vector<Case> cases = {
      {nullptr, "body ontbreekt", "body ontbreekt"},
      {"null", "body ontbreekt", "body ontbreekt"},
      {"[41, 1]", "game_id ontbreekt", "game_id ontbreekt"},
      {R"({"ply":1,"tags":["fout"],"verdict":"blunder"})", "game_id ontbreekt", "game_id ontbreekt"},
      {R"({"game_id":"41","ply":1,"tags":["fout"],"verdict":"blunder"})", "game_id ontbreekt", "game_id ontbreekt"},
      {R"({"game_id":41.0,"ply":1,"tags":["fout"],"verdict":"blunder"})", "game_id ontbreekt", "game_id ontbreekt"},
      {R"({"game_id":4.1e1,"ply":1,"tags":["fout"],"verdict":"blunder"})", "game_id ontbreekt", "game_id ontbreekt"},
      {R"({"game_id":-41,"ply":1,"tags":["fout"],"verdict":"blunder"})", "game_id ontbreekt", "game_id ontbreekt"},
      {R"({"game_id":4294967337,"ply":1,"tags":["fout"],"verdict":"blunder"})", "game_id ontbreekt",
       "game_id ontbreekt"},
      {R"({"game_id":41,"tags":["fout"],"verdict":"blunder"})", "ply ontbreekt", "ply ontbreekt"},
      {R"({"game_id":41,"ply":65537,"tags":["fout"],"verdict":"blunder"})", "ply ontbreekt", "ply ontbreekt"},
      {R"({"game_id":41,"ply":65536,"tags":["fout"],"verdict":"blunder"})", "ply ontbreekt", "ply ontbreekt"},
      {R"({"game_id":41,"ply":-1,"tags":["fout"],"verdict":"blunder"})", "ply ontbreekt", "ply ontbreekt"},
      {R"({"game_id":41,"ply":1.0,"tags":["fout"],"verdict":"blunder"})", "ply ontbreekt", "ply ontbreekt"},
      {R"({"game_id":41,"ply":"1","tags":["fout"],"verdict":"blunder"})", "ply ontbreekt", "ply ontbreekt"},
      {R"({"game_id":41,"ply":1})", nullptr, "verdict ontbreekt"},
      {R"({"game_id":41,"ply":1,"verdict":2})", nullptr, "verdict ontbreekt"},
      {R"({"game_id":41,"ply":1,"verdict":"maybe"})", nullptr,
       "verdict `maybe` must be one of pending/sacrifice/blunder/unclear"},
  };
  // The refused bodies carry the tag "fout" or the verdict "blunder", so a write that slipped
  // through to a listed candidate would show up against this snapshot.
  const json before = s.ok("GET", "/api/sacrifices");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "no body");
    std::optional<json> body;
    // An empty optional sends no body, while the text "null" sends a JSON null; both rows expect
    // the same refusal.
    if (c.body) body = json::parse(c.body);
    if (c.tags_failure) {
      EXPECT_EQ(s.failure("POST", "/api/sacrifices/tags", body), c.tags_failure);
    }
    EXPECT_EQ(s.failure("POST", "/api/sacrifices/verdict", body), c.verdict_failure);
  }
  // The candidate at ply 1 of game 41 is untouched, and so is every other.
  EXPECT_EQ(s.ok("GET", "/api/sacrifices"), before);
  // The three tags from SetUp, with no "fout" among them.
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/tags")["tags"].size(), 3u);
  // The largest values that fit name their candidate.
  store::SacrificeHit last;
  last.game_id = UINT32_MAX;
  last.ply = UINT16_MAX;
  // Added only after the snapshot comparison, which an extra candidate would break. Ply 65535 is
  // accepted here, one below the 65536 refused above.
  store::testing::put_hit(s.store(), last);
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/verdict",
                 json::parse(R"({"game_id":4294967295,"ply":65535,"verdict":"blunder"})")),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/tags", json::parse(R"({"game_id":4294967295,"ply":65535,"tags":["x"]})")),
            json::parse(R"({"ok":true,"tags":["x"]})"));
  // Both filters must hold: the exchange game is a blunder too, but lacks the tag.
  EXPECT_EQ(listed("?verdict=blunder&tag=x"), Ids{UINT32_MAX});
}

}  // namespace
}  // namespace server
