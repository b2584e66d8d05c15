// The PGN export writes what is stored: every variation, comment and NAG of
// every game, however large its tree, handed out in pieces as it is
// written, so that a game's whole text is never held.
#include "store/pgn_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/fen_services.h"
#include "core/resolved_tree.h"
#include "pgn/game_reader.h"
#include "pgn/writer.h"
#include "test_support.h"

namespace store {
namespace {

using testing::TreeTally;

void tally_line(const core::Line& line, TreeTally& t) {
  for (const core::Node& n : line) {
    ++t.moves;
    t.comments += n.comment.has_value();
    t.nags += n.nags.size();
    t.variations += n.variations.size();
    for (const core::Line& v : n.variations) tally_line(v, t);
  }
}

TreeTally tally_of(const core::GameTree& tree) {
  TreeTally t;
  t.comments += tree.prelude.has_value();
  tally_line(tree.root, t);
  return t;
}

// The export's text, and the size of each piece it came in.
std::string exported(const Db& db, std::vector<std::size_t>* pieces = nullptr) {
  std::string text;
  EXPECT_TRUE(export_pgn(db, [&](std::string_view piece) {
                text += piece;
                if (pieces) pieces->push_back(piece.size());
                return true;
              }).has_value());
  return text;
}

std::vector<pgn::ParsedGame> read_back(const std::string& text) {
  pgn::MemorySource source(text);
  pgn::GameReader reader(source);
  std::vector<pgn::ParsedGame> games;
  while (auto game = reader.next_game().value()) games.push_back(std::move(*game));
  return games;
}

// A repertoire kept as one game, thousands of variations from move 1 with
// comments and NAGs and a comment after the last main-line move, is stored
// whole and exported whole: the exported file reads back as the very tree
// that was stored.
TEST(PgnExport, RepertoireGamesAreStoredAndExportedWhole) {
  struct Case {
    std::size_t variations;
    int plies;
  } cases[] = {{6'000, 8}, {4'000, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variations);
    TreeTally written;
    const std::string text = testing::repertoire_game(c.variations, c.plies, 69, written);
    EXPECT_EQ(written.variations, c.variations);
    EXPECT_GT(written.moves, c.variations * c.plies * 9 / 10);  // a random line rarely ends in mate early
    EXPECT_GT(written.comments, c.variations / 20);

    testing::TempDir dir;
    auto db = testing::open_db(dir.file("repertoire.zelk"));
    const ImportStats stats = testing::import_text(*db, text);
    EXPECT_EQ(stats.games, 1u);
    EXPECT_EQ(stats.truncated_games, 0u);
    const core::GameTree stored = db->game_tree(0).value().value();
    EXPECT_EQ(tally_of(stored), written);
    EXPECT_EQ(stored.root.back().comment, "end of the repertoire");

    const std::vector<pgn::ParsedGame> back = read_back(exported(*db));
    ASSERT_EQ(back.size(), 1u);
    ASSERT_TRUE(back[0].tree.has_value());
    EXPECT_EQ(tally_of(*back[0].tree), written);
    EXPECT_TRUE(*back[0].tree == stored) << "the exported file reads back as the stored tree";
  }
}

// The variation bomb: 1. e4 and the variation (1. d4 d5) 250,000 times.
// The reader keeps what fits its per-game bound of a million events (tags
// and movetext together; each variation takes four), so the last variation
// is left out and the game counts as cut; every variation it kept is
// stored and exported.
TEST(PgnExport, TheVariationBombIsExportedAsStored) {
  std::string text = "[Event \"bomb\"]\n[Result \"*\"]\n\n1. e4 ";
  for (int i = 0; i < 250'000; ++i) text += "(1. d4 d5) ";
  text += "*\n";
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("bomb.zelk"));
  const ImportStats stats = testing::import_text(*db, text);
  EXPECT_EQ(stats.games, 1u);
  EXPECT_EQ(stats.truncated_games, 1u);
  const TreeTally stored = tally_of(db->game_tree(0).value().value());
  EXPECT_EQ(stored.variations, 249'999u);
  EXPECT_EQ(stored.moves, 1u + 2 * 249'999u);

  std::string pgn = exported(*db);
  std::ranges::replace(pgn, '\n', ' ');  // the writer breaks its lines between tokens
  std::size_t written = 0;
  for (std::size_t at = pgn.find("(1. d4 d5)"); at != std::string::npos; at = pgn.find("(1. d4 d5)", at + 1)) ++written;
  EXPECT_EQ(written, stored.variations);
}

// A game's text goes out in pieces of about kExportPiece bytes as it is
// written; together they are the text of the game written whole. A reader
// that goes away after the first piece ends the export there.
TEST(PgnExport, AGameGoesOutInPiecesAsItIsWritten) {
  TreeTally written;
  const std::string text = testing::repertoire_game(2'000, 8, 70, written) + "\n[White \"B\"]\n\n1. d4 d5 2. c4 1-0\n";
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("pieces.zelk"));
  EXPECT_EQ(testing::import_text(*db, text).games, 2u);

  std::vector<std::size_t> pieces;
  const std::string pgn = exported(*db, &pieces);
  const auto [meta, moves] = db->game(1).value().value();
  core::ResolvedTree plain;
  for (auto& [san, fen] : core::game_line(moves)) plain.root.push_back(core::ResolvedNode{san, fen, {}, {}, {}});
  const std::string whole = pgn::write_game(db->game(0).value()->first, core::resolve_tree(db->game_tree(0).value().value())) +
                            "\n" + pgn::write_game(meta, plain);
  EXPECT_EQ(pgn, whole);
  ASSERT_GT(pieces.size(), 2u);
  for (std::size_t i = 0; i + 2 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i], kExportPiece) << i;
    EXPECT_LT(pieces[i], kExportPiece + 100) << i;
  }

  std::size_t calls = 0;
  EXPECT_TRUE(export_pgn(*db, [&](std::string_view) {
    ++calls;
    return false;
  }).has_value());
  EXPECT_EQ(calls, 1u);
}

// An export reads one snapshot: games replaced, deleted or edited while
// it runs go out as they stood when it began, each with its header and its
// whole tree. The change is made from inside the export, once the first
// game's text has been handed out and the second game is still to come.
TEST(PgnExport, GamesChangedDuringAnExportGoOutAsTheyStood) {
  const std::string annotated = "[White \"A\"]\n\n1. e4 {open} e5 (1... c5 $1 {sharp}) 2. Nf3 *\n\n";
  struct Change {
    const char* name;
    std::function<void(Db&)> make;
  } changes[] = {
      // Replaced: the stored game goes and its new version comes in under
      // another id, as a save over a stored game does.
      {"replaced",
       [](Db& d) {
         ASSERT_TRUE(d.delete_game(1).value());
         EXPECT_EQ(testing::import_text(d, "[White \"A2\"]\n\n1. d4 {new} *\n").games, 1u);
       }},
      {"deleted", [](Db& d) { ASSERT_TRUE(d.delete_game(1).value()); }},
      {"header edited",
       [](Db& d) {
         core::GameMeta meta = d.game(1).value()->first;
         meta.white = "Z";
         ASSERT_TRUE(d.update_meta(1, meta).value());
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    testing::TempDir dir;
    auto changing = testing::open_db(dir.file("changing.zelk"));
    EXPECT_EQ(testing::import_text(*changing, annotated + annotated + annotated).games, 3u);
    const std::string before = exported(*changing);
    ASSERT_EQ(std::ranges::count(before, '{'), 6);
    std::string text;
    bool changed = false;
    ASSERT_TRUE(export_pgn(*changing, [&](std::string_view piece) {
                  text += piece;
                  if (!changed) change.make(*changing);
                  changed = true;
                  return true;
                }).has_value());
    EXPECT_EQ(text, before);
    EXPECT_NE(exported(*changing), before) << "the change did not reach the database";
  }
}

}  // namespace
}  // namespace store
