// The game view: within its bounds exactly the view the page always had,
// with "cut" null; beyond them cut in the game's own order (the main
// line's first moves always, then everything in file order up to where the
// budget ran out), saying how much the game holds and how much is shown.
#include "server/game_view.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/fen_services.h"
#include "core/replay.h"
#include "core/resolved_tree.h"
#include "pgn/game_reader.h"
#include "pgn_fixtures.h"
#include "rules/san.h"
#include "server/json_views.h"
#include "server/pgn_files.h"
#include "store/test_support.h"

namespace server {
namespace {

using nlohmann::json;

// The texts of a view's header that are not empty.
uint64_t header_texts(const json& meta) {
  uint64_t n = 0;
  for (const auto& [key, value] : meta.items()) n += value.is_string() && !value.get<std::string>().empty();
  return n;
}

// What a view shows (from its JSON), or what a resolved tree holds. The
// header is taken as shown whole.
ViewCut shown_in(const json& view) {
  ViewCut c;
  c.header = {header_texts(view["meta"]), header_texts(view["meta"])};
  auto line = [&c](const json& nodes, auto& self) -> void {
    for (const json& n : nodes) {
      ++c.moves.shown;
      c.comments.shown += n.contains("comment");
      if (n.contains("nags")) c.nags.shown += n["nags"].size();
      if (!n.contains("variations")) continue;
      c.variations.shown += n["variations"].size();
      for (const json& v : n["variations"]) self(v, self);
    }
  };
  if (view["tree"].is_null()) {
    c.moves.shown = view["plies"].size();
    return c;
  }
  c.comments.shown += view["tree"].contains("prelude");
  line(view["tree"]["root"], line);
  return c;
}

ViewCut held_in(const core::ResolvedTree& tree) {
  ViewCut c;
  auto line = [&c](const core::ResolvedLine& nodes, auto& self) -> void {
    for (const core::ResolvedNode& n : nodes) {
      ++c.moves.held;
      c.comments.held += n.comment.has_value();
      c.nags.held += n.nags.size();
      c.variations.held += n.variations.size();
      for (const core::ResolvedLine& v : n.variations) self(v, self);
    }
  };
  c.comments.held += tree.prelude.has_value();
  line(tree.root, line);
  return c;
}

// The four "shown" counts of the moves of `shown` with the four "held"
// counts of `held`, and the header of `shown`.
ViewCut combined(const ViewCut& shown, const ViewCut& held) {
  return {{held.moves.held, shown.moves.shown},
          {held.variations.held, shown.variations.shown},
          {held.comments.held, shown.comments.shown},
          {held.nags.held, shown.nags.shown},
          shown.header};
}

json cut_json(const ViewCut& c) {
  auto count = [](const ViewCount& k) { return json{{"held", k.held}, {"shown", k.shown}}; };
  return json{{"comments", count(c.comments)}, {"header", count(c.header)}, {"moves", count(c.moves)},
              {"nags", count(c.nags)},         {"reader", c.reader},          {"variations", count(c.variations)}};
}

// A stored game's view as it was built before views had bounds: a JSON
// value of its header, its replayed main line and its whole resolved tree,
// now with "cut" null.
std::string unbounded_view(const store::Db& db, uint32_t id) {
  const auto [m, moves] = db.game(id).value().value();
  json view;
  view["cut"] = nullptr;
  view["meta"] = json{{"white", m.white},   {"black", m.black},   {"event", m.event},  {"site", m.site},
                      {"date", m.date},     {"round", m.round},   {"result", m.result}, {"eco", m.eco},
                      {"opening", m.opening}, {"welo", m.white_elo}, {"belo", m.black_elo}};
  json plies = json::array();
  for (auto& [san, fen] : core::game_line(moves)) plies.push_back(json{{"san", san}, {"fen", fen}});
  view["plies"] = std::move(plies);
  const auto tree = db.game_tree(id).value();
  view["tree"] = tree ? core::to_json(core::resolve_tree(*tree)) : json(nullptr);
  return view.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string view_text(const store::Db& db, uint32_t id, const ViewBounds& bounds = {}) {
  auto view = game_view_text(db, id, bounds);
  EXPECT_TRUE(view.has_value()) << view.error().to_string();
  return view && *view ? **view : std::string();
}

// The movetext of one variation of random legal moves from `pos`, with
// comments, glyphs and, while `left` allows, variations of its own nested
// inside; `left` counts the variations still to write.
std::string annotated_line(std::mt19937_64& rng, rules::Chess pos, int ply, int depth, std::size_t& left) {
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  static const char* const kComments[] = {"the main idea", "with a strong attack",
                                          "White keeps a small edge thanks to the bishop pair", "unclear",
                                          "a novelty at the time: \"Tal\" played it"};
  std::string out;
  const int length = std::uniform_int_distribution<int>(2, 8)(rng);
  for (int i = 0; i < length; ++i, ++ply) {
    rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    const rules::Move m = legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
    if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
    else if (i == 0) out += fmt::format("{}... ", ply / 2 + 1);
    out += rules::move_to_san(pos, m);
    if (chance(20)) out += fmt::format(" ${}", std::uniform_int_distribution<int>(1, 19)(rng));
    if (chance(25)) out += fmt::format(" {{{}}}", kComments[std::uniform_int_distribution<int>(0, 4)(rng)]);
    out += " ";
    if (depth < 4 && left > 0 && chance(15)) {
      --left;
      out += "(" + annotated_line(rng, pos, ply, depth + 1, left) + ") ";
    }
    pos = pos.apply_raw(m);
  }
  return out;
}

// A deeply annotated game as an annotator or an opening survey writes it:
// a main line of 80 half-moves, and `variations` variations of legal moves
// spread over it, nested up to five deep, with comments and glyphs.
std::string annotated_game(std::size_t variations) {
  std::mt19937_64 rng(64);
  std::string out = "[Event \"Survey\"]\n[White \"Annotated\"]\n[Black \"Game\"]\n[Result \"*\"]\n\n{A survey of the line.} ";
  rules::Chess pos;
  std::size_t left = variations;
  bool black_numbered = false;  // Black's move follows variations: "12... Nf6"
  for (int ply = 0; ply < 80; ++ply) {
    rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    const rules::Move m = legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
    if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
    else if (black_numbered) out += fmt::format("{}... ", ply / 2 + 1);
    out += rules::move_to_san(pos, m) + " {played} ";
    black_numbered = false;
    for (int k = 0; k < 30 && left > 0; ++k) {
      --left;
      out += "(" + annotated_line(rng, pos, ply, 1, left) + ") ";
      black_numbered = true;
    }
    pos = pos.apply_raw(m);
  }
  EXPECT_EQ(left, 0u) << "the main line is too short for the variations";
  return out + "*\n";
}

// A main line of knight moves only, `plies` long, with the comment {c}
// after every move (the page's worst case: a view of it unbounded was
// a hundred megabytes for 500,000 half-moves).
std::string knights_with_comments(std::size_t plies) {
  static const char* const kMoves[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  std::string out = "[Event \"Flood\"]\n\n";
  for (std::size_t i = 0; i < plies; ++i) {
    if (i % 2 == 0) out += fmt::format("{}. ", i / 2 + 1);
    out += kMoves[i % 4];
    out += " {c} ";
  }
  return out + "*\n";
}

class GameView : public ::testing::Test {
 protected:
  // Imports `text` into a fresh database.
  void import(const std::string& text, uint32_t games = 1, uint32_t truncated = 0) {
    db = store::testing::open_db(dir.file(fmt::format("games-{}.zelk", ++made)));
    const store::ImportStats stats = store::testing::import_text(*db, text);
    EXPECT_EQ(stats.games, games);
    EXPECT_EQ(stats.truncated_games, truncated);
  }

  store::testing::TempDir dir;
  std::shared_ptr<store::Db> db;
  int made = 0;
};

// Every ordinary game, a heavily annotated one and a repertoire of
// thousands of variations included, is shown whole, in exactly the view it
// always had, with "cut" null.
TEST_F(GameView, WithinTheBoundsAViewIsWhatItWas) {
  store::testing::TreeTally tally;
  const std::string texts[] = {std::string(testing::kFixturePgn), annotated_game(3'000),
                               store::testing::repertoire_game(6'000, 8, 69, tally),
                               store::testing::repertoire_game(4'000, 14, 69, tally)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    import(text, text == texts[0] ? 4 : 1, text == texts[0] ? 1 : 0);
    for (uint32_t id = 0; id < db->stats().value().games; ++id) {
      const std::string view = view_text(*db, id);
      EXPECT_EQ(view, unbounded_view(*db, id)) << id;
      EXPECT_LT(view.size(), 8'000'000u);
    }
  }
}

// A main line longer than any game can be is shown up to its bound, in
// "plies" and in the tree alike, with the comments on the moves shown;
// "cut" counts what is held and shown. The view stays below 8 MB.
TEST_F(GameView, AMainLineIsCutAtItsBound) {
  const std::size_t plies = kViewPlies + 10;
  import(knights_with_comments(plies));
  const std::string text = view_text(*db, 0);
  EXPECT_LT(text.size(), 8'000'000u);
  const json view = json::parse(text);
  EXPECT_EQ(view["plies"].size(), kViewPlies);
  const json& root = view["tree"]["root"];
  ASSERT_EQ(root.size(), kViewPlies);
  EXPECT_EQ(root.back()["comment"], "c");
  EXPECT_EQ(root.back()["fen"], view["plies"].back()["fen"]);
  const ViewCut expected{{plies, kViewPlies}, {0, 0}, {plies, kViewPlies}, {0, 0}, {1, 1}};
  EXPECT_EQ(view["cut"], cut_json(expected));
  EXPECT_EQ(view["cut"], cut_json(combined(shown_in(view), held_in(core::resolve_tree(*db->game_tree(0).value())))));
  EXPECT_EQ(view, game_to_json(*db, 0).value().value());
}

// Variations beyond what a view can show: the first of them in file order
// are shown up to where the budget runs out, the main line's later moves
// stay, bare, and the counts are exactly what the view holds and the game
// holds. The move carrying the variations keeps the comment it had before
// them; the later move's comment is not shown.
TEST_F(GameView, AnnotationsAreCutInFileOrder) {
  const std::size_t variations = 100'000;
  import("[Event \"Bomb\"]\n\n1. e4 {first} " + store::testing::repeat("(1. d4 d5) ", variations) +
         "e5 {later} 2. Nf3 *\n");
  const std::string text = view_text(*db, 0);
  EXPECT_LT(text.size(), 8'000'000u);
  EXPECT_GT(text.size(), 6'000'000u) << "the budget is used";
  const json view = json::parse(text);
  const json& root = view["tree"]["root"];
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0]["comment"], "first");
  EXPECT_FALSE(root[1].contains("comment"));
  EXPECT_EQ(root[2]["san"], "Nf3");
  const ViewCut shown = shown_in(view);
  EXPECT_GT(shown.variations.shown, 10'000u);
  EXPECT_LT(shown.variations.shown, variations);
  EXPECT_EQ(root[0]["variations"].size(), shown.variations.shown);
  const ViewCut cut = combined(shown, held_in(core::resolve_tree(*db->game_tree(0).value())));
  EXPECT_EQ(cut.variations.held, variations);
  EXPECT_EQ(cut.moves.held, 3 + 2 * variations);
  EXPECT_EQ(cut.comments, (ViewCount{2, 1}));
  EXPECT_EQ(view["cut"], cut_json(cut));
}

// The annotations of a view in file order: each variation's opening, each
// variation move, NAG and comment (main-line moves are shown whatever the
// budget, so they are left out of the order).
void annotations(const json& nodes, int depth, std::vector<std::string>& out) {
  for (const json& n : nodes) {
    if (depth > 0) out.push_back("move " + n["san"].get<std::string>());
    if (n.contains("nags"))
      for (const json& g : n["nags"]) out.push_back("nag " + g.dump());
    if (n.contains("comment")) out.push_back("comment " + n["comment"].get<std::string>());
    if (!n.contains("variations")) continue;
    for (const json& v : n["variations"]) {
      out.push_back("(");
      annotations(v, depth + 1, out);
    }
  }
}

// Whatever its bounds, a view shows the main line up to its ply bound and
// then a part of the rest that is the beginning of it in file order, counts
// exactly what it shows, takes no more than its byte bound (beyond what the
// main line takes), and shows more as the bound grows, until it shows the
// whole game, "cut" null. Nothing in the tree's order is skipped.
TEST(GameViewBounds, ACutViewShowsTheBeginningOfTheGame) {
  pgn::MemorySource source(
      "{intro} 1. e4 $1 {king's pawn} (1. d4 {queen's pawn} d5 (1... Nf6 $2 2. c4 {indian}) 2. c4 $3 $4) (1. c4) "
      "e5 {symmetry} 2. Nf3 (2. f4 exf4 {gambit \"accepted\"} (2... d5 3. exd5)) Nc6 $5 3. Bb5 {Spanish} a6 *");
  pgn::GameReader reader(source);
  const pgn::ParsedGame game = reader.next_game().value().value();
  const core::ReplayedMoves line = core::replay_mainline_moves(game.sans);
  auto view = [&](const ViewBounds& bounds) {
    return json::parse(game_view_text(GameParts{game.meta, "", "", line.move_bytes,
                                                [&](core::TreeVisitor& v) -> core::EncodingResult<void> {
                                                  core::walk_tree(*game.tree, v);
                                                  return {};
                                                }},
                                      bounds)
                           .value());
  };
  const json whole = view(ViewBounds{});
  EXPECT_EQ(whole["cut"], nullptr);
  ViewCut held = shown_in(whole);
  for (ViewCount* k : {&held.moves, &held.variations, &held.comments, &held.nags}) k->held = k->shown;
  std::vector<std::string> all;
  annotations(whole["tree"]["root"], 0, all);
  ASSERT_EQ(all.size(), 26u);
  const std::size_t main_bytes = 2 * whole["plies"].dump().size();

  for (const std::size_t plies : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{6}, kViewPlies}) {
    std::size_t before = 0;
    for (std::size_t bytes = 0; bytes < main_bytes + 3'000; bytes += 7) {
      SCOPED_TRACE(fmt::format("{} plies, {} bytes", plies, bytes));
      const json cut = view(ViewBounds{plies, bytes});
      const ViewCut counts = combined(shown_in(cut), held);
      EXPECT_EQ(cut["cut"], counts.whole() ? json(nullptr) : cut_json(counts));
      EXPECT_EQ(cut["plies"].size(), std::min<std::size_t>(plies, 6));
      EXPECT_EQ(cut["tree"]["root"].size(), std::min<std::size_t>(plies, 6));
      std::vector<std::string> shown;
      if (cut["tree"].contains("prelude")) shown.push_back("prelude");
      annotations(cut["tree"]["root"], 0, shown);
      if (!shown.empty() && shown[0] == "prelude") shown.erase(shown.begin());
      ASSERT_LE(shown.size(), all.size());
      EXPECT_TRUE(std::equal(shown.begin(), shown.end(), all.begin())) << cut.dump();
      // The game has no empty variation: a variation is shown with its
      // first move or not at all.
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == "(") {
          EXPECT_TRUE(i + 1 < shown.size() && shown[i + 1].starts_with("move ")) << cut.dump();
        }
      }
      EXPECT_GE(shown.size(), before);
      before = shown.size();
      // The header is paid for within the budget, as the main line is.
      const std::size_t meta_bytes = cut["meta"].dump().size();
      EXPECT_LE(meta_bytes + cut["plies"].dump().size() + cut["tree"].dump().size(),
                std::max(bytes, main_bytes + meta_bytes) + 64);
      if (plies >= 6 && bytes >= main_bytes + whole["tree"].dump().size()) {
        EXPECT_EQ(cut, whole);
      }
    }
  }
}

// The header is paid for within the view's budget and takes at most its
// share: the texts that fit are shown whole, the longer ones share what is
// left, each cut at a whole character; "cut" counts the header's texts and
// those shown whole. (Six texts of 3.9 MiB made a view of 24 MB.)
TEST(GameViewBounds, TheHeaderTakesItsShareOfTheBudget) {
  const std::string bomb = "1. e4 " + store::testing::repeat("(1. d4 d5) ", 100'000) + "e5 *";
  pgn::MemorySource source(bomb);
  pgn::GameReader reader(source);
  const pgn::ParsedGame game = reader.next_game().value().value();
  const core::ReplayedMoves line = core::replay_mainline_moves(game.sans);

  const std::string long_text(3'900'000, 'w');
  std::string escapes;  // quotes, backslashes, control bytes and characters of two bytes
  while (escapes.size() < 1'000'000) escapes += "\"\x01\xc3\xa9\\\n";
  const std::string invalid = std::string(50'000, 'a') + "\xff\xfe" + std::string(50'000, 'b');
  core::GameMeta ordinary;
  ordinary.white = "Carlsen, Magnus";
  ordinary.black = "Nepomniachtchi, Ian";
  ordinary.event = "World Championship";
  ordinary.site = "Dubai UAE";
  ordinary.date = "2021.12.03";
  ordinary.round = "6";
  ordinary.result = "1-0";
  ordinary.eco = "D02";
  ordinary.opening = "Queen's pawn game";
  ordinary.white_elo = 2856;
  ordinary.black_elo = 2782;
  struct Case {
    const char* what;
    core::GameMeta meta;
    ViewCount header;
  };
  std::vector<Case> cases;
  cases.push_back({"an ordinary header", ordinary, {9, 9}});
  core::GameMeta six = ordinary;
  six.white = six.black = six.event = six.site = six.round = six.opening = long_text;
  six.eco.clear();
  cases.push_back({"six texts of 3.9 MiB", six, {8, 2}});
  core::GameMeta one = ordinary;
  one.event = long_text;
  cases.push_back({"one long text", one, {9, 8}});
  core::GameMeta coded;
  coded.white = escapes;
  coded.black = invalid;
  coded.site = "x";
  cases.push_back({"escapes, characters of two bytes and bytes that are not UTF-8", coded, {3, 1}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = game_view_text(GameParts{c.meta, c.meta.eco, c.meta.opening, line.move_bytes,
                                                      [&](core::TreeVisitor& v) -> core::EncodingResult<void> {
                                                        core::walk_tree(*game.tree, v);
                                                        return {};
                                                      }})
                                 .value();
    const json view = json::parse(text);
    const std::size_t meta_bytes = view["meta"].dump().size();
    EXPECT_LE(meta_bytes, kViewHeaderBytes);
    EXPECT_LE(meta_bytes + view["plies"].dump().size() + view["tree"].dump().size(), kViewBytes);
    EXPECT_GT(meta_bytes + view["plies"].dump().size() + view["tree"].dump().size(), 6'000'000u)
        << "the budget is used";
    EXPECT_EQ(view["cut"]["header"], (json{{"held", c.header.held}, {"shown", c.header.shown}}));
    const std::pair<const char*, const std::string*> texts[] = {
        {"white", &c.meta.white}, {"black", &c.meta.black},   {"event", &c.meta.event},
        {"site", &c.meta.site},   {"date", &c.meta.date},     {"round", &c.meta.round},
        {"result", &c.meta.result}, {"eco", &c.meta.eco},     {"opening", &c.meta.opening}};
    uint64_t whole = 0;
    for (const auto& [key, original] : texts) {
      const std::string valid = base::is_valid_utf8(*original) ? *original : base::utf8_lossy(*original);
      const std::string shown = view["meta"][key].get<std::string>();
      EXPECT_TRUE(valid.starts_with(shown)) << key;
      EXPECT_TRUE(original->size() > 100 || shown == *original) << key << ": a short text is shown whole";
      whole += !original->empty() && shown == *original;
    }
    EXPECT_EQ(whole, c.header.shown);
    EXPECT_EQ(view["meta"]["welo"], c.meta.white_elo);
  }
}

// Each game of a loose PGN file is viewed as a stored game is, and says
// when it is cut.
TEST(GameViewBounds, ThePreviewCutsEachGameByItself) {
  store::testing::TempDir dir;
  const std::size_t plies = kViewPlies + 3;
  testing::write_file(dir.file("f.pgn"), std::string(testing::kFixturePgn) + "\n" + knights_with_comments(plies));
  const json preview = json::parse(preview_pgn_file(dir.file("f.pgn"), 10).value());
  ASSERT_EQ(preview["games"].size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(preview["games"][i]["cut"], nullptr) << i;
  EXPECT_EQ(preview["games"][4]["cut"],
            cut_json(ViewCut{{plies, kViewPlies}, {0, 0}, {plies, kViewPlies}, {0, 0}, {1, 1}}));
  EXPECT_EQ(preview["games"][4]["plies"].size(), kViewPlies);
}

}  // namespace
}  // namespace server
