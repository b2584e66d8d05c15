// The score-sheet recognition command through the real handler, in plain
// and guided mode, against a fake recognition server on this computer,
// checked as the exact requests the server saw; and the API key from the
// credential store. The fake's reader knows the true game and errs on the
// plies a test picks.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/credential_store.h"
#include "app_fixture.h"
#include "keyring_child.h"
#include "recognize/client.h"
#include "recognize/fake_recognizer.h"
#include "recognize/guided.h"
#include "recognize/image.h"
#include "support/fake_web.h"

namespace app {
namespace {

using nlohmann::json;
using recognize::testing::kTruth;
using recognize::testing::Recognizer;
using recognize::testing::Reread;
namespace rec = recognize::client;

// A photograph with a grid of one column group and three rows (moves 1–3),
// as PNG; and a white one without any grid.
std::string photo_with_grid() {
  // Four lines each way enclose three columns and three rows; the row of move 2 lies between y 60
  // and y 100. The last lines, x 280 and y 140, stay 20 pixels inside the picture, so the loops
  // may include both end points.
  recognize::preprocess::GrayImage g(300, 160, 255);
  const std::vector<uint32_t> xs = {20, 60, 160, 280}, ys = {20, 60, 100, 140};
  for (uint32_t x : xs)
    for (uint32_t y = ys.front(); y <= ys.back(); ++y) g.at(x, y) = 0;
  for (uint32_t y : ys)
    for (uint32_t x = xs.front(); x <= xs.back(); ++x) g.at(x, y) = 0;
  return rec::base64_encode(*recognize::preprocess::encode_png(g));
}
std::string photo_without_grid() {
  return rec::base64_encode(*recognize::preprocess::encode_png(recognize::preprocess::GrayImage(40, 40, 255)));
}

// An absent `guided` leaves the key out of the request altogether, which is a different input from
// false. The type is given as image/jpeg although the photographs are PNG, so a test can tell a
// forwarded photograph from a cell that was cut out and encoded anew.
json args(const Recognizer& fake, const std::string& photo, std::optional<bool> guided, bool refine_all = false) {
  json a{{"imageBase64", photo}, {"mimeType", "image/jpeg"}, {"serverUrl", fake.url()}};
  if (guided) a["guided"] = *guided;
  if (refine_all) a["refineAll"] = true;
  return a;
}

TEST(RecognizeCommand, PlainModeReadsTheSheetOnce) {
  testing::Program p;
  Recognizer fake;
  // Plies count from 0, so ply 2 is White's second move. No knight can reach f4 there, so plies 2
  // to 5 of the six need review, which gives the count of 4.
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});
  const json plain = p.ok("recognize_scoresheet", args(fake, "bm90IGFuIGltYWdl", std::nullopt));
  EXPECT_EQ(plain["plies"].size(), 6u);
  EXPECT_EQ(plain["all_legal"], false);
  EXPECT_EQ(plain["review_count"], 4) << "the misread ply and the three after it";
  // refineAll without guided changes nothing; nor does a photograph that is
  // no Base64 at all (plain mode never decodes it).
  EXPECT_EQ(p.ok("recognize_scoresheet", args(fake, "%%% not base64", false, true)), plain);
  // Two recognitions made two requests, so refineAll alone caused no re-read.
  EXPECT_EQ(fake.seen().size(), 2u);
  EXPECT_EQ(fake.seen()[1].body["image_base64"], "%%% not base64");

  // A sheet without rows is an answer and not a failure, even in guided mode: all_legal is false
  // although nothing needs review. The PGN text is taken from the answer itself, so its wording is
  // not checked here.
  fake.sheet_body = R"({"rows":[]})";
  const json empty = p.ok("recognize_scoresheet", args(fake, "eA==", true));
  EXPECT_EQ(empty, json::parse(R"({"all_legal":false,"pgn":)" + empty["pgn"].dump() +
                               R"(,"plies":[],"review_count":0})"));

  // Failures: the arguments, the whole-sheet request.
  EXPECT_NE(p.failure("recognize_scoresheet", json{{"mimeType", "image/png"}}).find("imageBase64"), std::string::npos);
  // A failed whole-sheet request fails the command in guided mode too, unlike a failed re-read,
  // which leaves the plain game standing. The text carries the status, its reason phrase and the
  // body.
  fake.sheet_status = 500;
  fake.sheet_body = "boom";
  EXPECT_EQ(p.failure("recognize_scoresheet", args(fake, "eA==", true)), "recognize-server 500 Internal Server Error: boom");
  json default_server = args(fake, "eA==", std::nullopt);
  // A null address falls back to port 8080 on this computer. The test does not control that port,
  // so it accepts both a refused connection and an error from whatever server answers there.
  default_server["serverUrl"] = nullptr;
  const std::string local = p.failure("recognize_scoresheet", default_server);
  EXPECT_TRUE(local == "error sending request for url (http://127.0.0.1:8080/recognize)" ||
              local.starts_with("recognize-server"))
      << local;
}

TEST(RecognizeCommand, GuidedModeRereadsDoubtfulPliesInOrder) {
  testing::Program p;
  struct Case {
    const char* what;
    std::map<std::size_t, std::string> misread;
    std::set<std::size_t> errs_on;
    bool heals_on_reconsider;
    bool refine_all;
    std::vector<Reread> rereads;
    bool all_legal;
  };
  // Each expected re-read is a ply and its reconsider flag. In the stuck case ply 2 fails again,
  // is reconsidered, and then plies 1 and 0 are reconsidered in turn, without success. In the last
  // case the reconsider request for ply 2 succeeds, so the position before ply 4 is known and its
  // misread "Lb9" can be read again too.
  const Case cases[] = {
      {"nothing doubtful: no re-read", {}, {}, false, false, {}, true},
      {"refine-all: every ply once, in order", {}, {}, false, true,
       {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false}}, true},
      {"a misread ply read again", {{2, "Pf4"}}, {}, false, false, {{2, false}}, true},
      {"a blank cell read again", {{3, ""}}, {}, false, false, {{3, false}}, true},
      {"still stuck: reconsider it, then walk back", {{2, "Pf4"}}, {2}, false, false,
       {{2, false}, {2, true}, {1, true}, {0, true}}, false},
      {"the reconsider re-read gets past it; later plies become eligible",
       {{2, "Pf4"}, {4, "Lb9"}}, {2}, true, false, {{2, false}, {2, true}, {4, false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case starts with an empty request record, while the program stays the
    // same throughout.
    Recognizer fake;
    fake.sheet_body = Recognizer::rows(c.misread);
    fake.errs_on = c.errs_on;
    fake.heals_on_reconsider = c.heals_on_reconsider;
    const json game = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true, c.refine_all));
    EXPECT_EQ(fake.rereads(), c.rereads);
    EXPECT_LE(fake.rereads().size(), 2 * kTruth.size());
    EXPECT_EQ(game["all_legal"], c.all_legal) << game.dump();
  }
}

TEST(RecognizeCommand, GuidedRereadsCarryThePositionAndTheCell) {
  testing::Program p;
  Recognizer fake;
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});
  const std::string photo = photo_with_grid();
  p.ok("recognize_scoresheet", args(fake, photo, true));
  const auto seen = fake.seen();
  // Stops the test here if the re-read is missing, because seen[1] is used below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/recognize");
  EXPECT_EQ(seen[0].body["image_base64"], photo) << "the whole sheet as the page sent it";
  const json& ply = seen[1].body;
  // The position after 1. e4 e5, the one before ply 2, with White to make move 2.
  const std::string fen = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";
  // The context is compared as a whole, so an added, missing or renamed field fails the test as
  // well as a wrong value.
  const json context{{"move_number", 2},
                     {"side", "white"},
                     {"fen", fen},
                     {"legal_sans", *recognize::guided::legal_sans(fen)},
                     {"notation", "dutch"},
                     {"reconsider", false}};
  EXPECT_EQ(ply["context"], context);
  EXPECT_EQ(ply["mime_type"], "image/png") << "the sheet has the cell of move 2";
  EXPECT_NE(ply["image_base64"], photo);
  // First and last occurrence coincide, so the body holds the context just once, with no second
  // copy nested in it.
  EXPECT_EQ(ply.dump().find("\"context\""), ply.dump().rfind("\"context\""));

  // Without a grid every re-read sends the whole photograph as it came.
  Recognizer bare;
  bare.sheet_body = Recognizer::rows({{2, "Pf4"}});
  const std::string white = photo_without_grid();
  p.ok("recognize_scoresheet", args(bare, white, true));
  ASSERT_EQ(bare.seen().size(), 2u);
  EXPECT_EQ(bare.seen()[1].body["image_base64"], white);
  EXPECT_EQ(bare.seen()[1].body["mime_type"], "image/jpeg");
}

TEST(RecognizeCommand, FailedRereadsGiveThePlainGameAndRecognitionsRunSideBySide) {
  testing::Program p;
  Recognizer fake;
  // Ply 2 is misread and ply 5 is blank, so there are doubtful plies even without refineAll.
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}, {5, ""}});
  fake.ply_status = 500;
  const json plain = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), false));
  const json guided = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true, true));
  EXPECT_EQ(guided, plain);
  // Shows that re-reads were really tried; without this, the equality above would also hold if
  // guided mode had sent none.
  EXPECT_FALSE(fake.rereads().empty());

  fake.ply_status = 200;
  std::vector<testing::Pending> running;
  // All four are begun before the first is waited for. They share one fake, whose re-reads may
  // interleave, so only each outcome is checked and not the order of requests.
  for (int i = 0; i < 4; ++i) running.push_back(p.begin("recognize_scoresheet", args(fake, photo_with_grid(), true, true)));
  for (auto& r : running) {
    const testing::Outcome o = r.get();
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.value()["all_legal"], true);
  }
}

// ---- the stored key ----

constexpr const char* kKey = "AIza-recognize-7c0e5a19";

// Every request of one recognition: which of them carried which key.
std::set<std::optional<std::string>> keys_sent(Recognizer& fake, std::size_t from) {
  // An empty optional stands for a request without a key. Equal keys collapse in the set, so
  // comparing it with a set of one value proves that all requests from `from` onwards agreed, and
  // that there was at least one.
  std::set<std::optional<std::string>> keys;
  const auto seen = fake.seen();
  for (std::size_t i = from; i < seen.size(); ++i) keys.insert(seen[i].key);
  return keys;
}

TEST(RecognizeKeyChild, InKeyring) {
  // The skip keeps an ordinary run of the whole program from saving and deleting a key in the
  // desktop's keyring.
  if (!testing::child_case("recognize-key")) GTEST_SKIP() << "run by RecognizeKey.FromTheStoreOnlyWhileMarked only";
  testing::Program p;
  Recognizer fake;
  // The misread ply makes guided mode send one re-read, so the key is checked on both kinds of
  // request.
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});
  using Keys = std::set<std::optional<std::string>>;

  // Stored and marked: the sheet and every re-read carry it.
  p.ok("save_gemini_key", json{{"key", kKey}});
  p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true));
  EXPECT_EQ(fake.seen().size(), 2u);
  EXPECT_EQ(keys_sent(fake, 0), Keys{std::string(kKey)});

  // A failing recognition names no key in its text.
  fake.sheet_status = 500;
  fake.sheet_body = "boom";
  EXPECT_EQ(p.failure("recognize_scoresheet", args(fake, photo_without_grid(), true)).find(kKey), std::string::npos);
  // The fake must answer properly again, since the steps below expect successful recognitions.
  fake.sheet_status = 200;
  fake.sheet_body = Recognizer::rows({{2, "Pf4"}});

  // The marker gone: the store is not asked, though it holds the key.
  std::filesystem::remove(p.data() / "gemini_key_present");
  // Marks where the new requests begin; the earlier ones carried the key and would spoil the set.
  std::size_t from = fake.seen().size();
  p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true));
  EXPECT_EQ(keys_sent(fake, from), Keys{std::nullopt});

  // Marked, but the store emptied behind the program's back: no key, the
  // recognition goes on.
  net::testing::write_file(p.data() / "gemini_key_present", "1");
  ASSERT_TRUE(delete_secret(gemini_key_entry()).has_value());
  from = fake.seen().size();
  p.ok("recognize_scoresheet", args(fake, photo_without_grid(), true));
  EXPECT_EQ(keys_sent(fake, from), Keys{std::nullopt});

  // A key with a line break is refused and nothing changes.
  EXPECT_EQ(p.failure("save_gemini_key", json{{"key", std::string(kKey) + "\r\nX-Evil: 1"}}), "ongeldige sleutel");
  // Another control character is refused just like the line break.
  EXPECT_EQ(p.failure("save_gemini_key", json{{"key", std::string("a\x01b")}}), "ongeldige sleutel");
  // The entry was deleted above, so finding it still empty shows that neither refused key was
  // stored.
  EXPECT_EQ(lookup_secret(gemini_key_entry()).value(), std::nullopt);
}

TEST(RecognizeKeyChild, StoreUnreachable) {
  if (!testing::child_case("recognize-no-bus")) GTEST_SKIP() << "run by RecognizeKey.FromTheStoreOnlyWhileMarked only";
  testing::Program p;
  Recognizer fake;
  // The marker makes the program ask for the key; without it this case would never get as far as
  // the unreachable store.
  net::testing::write_file(p.data() / "gemini_key_present", "1");
  const json game = p.ok("recognize_scoresheet", args(fake, photo_without_grid(), false));
  EXPECT_EQ(game["all_legal"], true);
  EXPECT_EQ(keys_sent(fake, 0), std::set<std::optional<std::string>>{std::nullopt});
}

TEST(RecognizeKey, FromTheStoreOnlyWhileMarked) {
  ASSERT_EQ(std::system("command -v dbus-run-session gnome-keyring-daemon > /dev/null"), 0)
      << "dbus-run-session and gnome-keyring-daemon are needed (packages dbus, gnome-keyring)";
  // The case name must match the one the child compares, and the filter must name that child. A
  // mismatch makes the child skip or run nothing, and both count as a failure here.
  testing::expect_child_passed(
      testing::run_child("recognize-key", "RecognizeKeyChild.InKeyring", testing::kInKeyring), kKey);
  testing::expect_child_passed(
      testing::run_child("recognize-no-bus", "RecognizeKeyChild.StoreUnreachable", testing::kWithoutBus), kKey);
}

}  // namespace
}  // namespace app
