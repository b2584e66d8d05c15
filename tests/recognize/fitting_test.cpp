// Fitting readings to legal moves: the statuses, the English explanations
// character for character, the near misses, and a model test on random
// legal games written out as readings.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "recognize/fitting.h"
#include "rules/fen.h"
#include "rules/san.h"

namespace recognize::core {

// GoogleTest finds this through argument-dependent lookup, so it has to stand outside the unnamed
// namespace. With it, a failed comparison of origins prints readable fields.
void PrintTo(const OriginRelation& o, std::ostream* os) { *os << "{" << o.from << ", \"" << o.note << "\", " << o.reaches << "}"; }

namespace {

using rules::Chess;

// Makes one candidate list for each ply. A nullopt leaves the list empty, which counts as a blank
// ply, while an empty string becomes a candidate with an empty text, which counts as a reading.
// Tests below rely on that difference.
std::vector<std::vector<Candidate>> plies_of(std::initializer_list<std::optional<std::string>> readings) {
  std::vector<std::vector<Candidate>> out;
  for (const auto& r : readings) {
    out.emplace_back();
    if (r) out.back().push_back(Candidate{*r, 1.0f});
  }
  return out;
}

Chess fen(std::string_view text) {
  auto pos = rules::parse_fen(text);
  EXPECT_TRUE(pos.has_value()) << text;
  return *pos;
}

// Gives the Illegal status of a ply. For any other status it records a failure and returns an
// empty static one, so the caller can go on comparing. The reference normally points into `p`,
// which must therefore outlive it.
const Illegal& illegal(const ResolvedPly& p) {
  static const Illegal none;
  const auto* i = std::get_if<Illegal>(&p.status);
  EXPECT_NE(i, nullptr) << "not illegal: " << p.san.value_or("(blank)");
  return i ? *i : none;
}

// Each fitted reading is played, so the next one is judged in the position after it. The spaces
// around " Pc3 " are dropped and the Dutch P becomes N, which is why read and san agree here.
TEST(ValidateFrom, LegalPliesArePlayed) {
  EXPECT_TRUE(validate_from(Chess(), {}, Notation::English).empty());
  const auto r = validate_from(Chess(), plies_of({"Nf3", "e5", " Pc3 ", "Pf6"}), Notation::Dutch);
  ASSERT_EQ(r.size(), 4u);
  const char* sans[] = {"Nf3", "e5", "Nc3", "Nf6"};
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<Legal>(r[i].status)) << i;
    EXPECT_EQ(r[i].san, sans[i]);
    EXPECT_EQ(r[i].read, sans[i]);
    EXPECT_TRUE(r[i].mv.has_value());
  }
  // Only the first candidate counts, whatever the confidences.
  std::vector<std::vector<Candidate>> two{{{"e4", 0.1f}, {"d4", 0.9f}}};
  const auto first = validate_from(Chess(), two, Notation::English);
  EXPECT_EQ(first[0].san, "e4");
  // SAN as the chess rules write it, check and mate marks included.
  const auto mate = validate_from(Chess(), plies_of({"f3", "e5", "g4", "Dh4"}), Notation::Dutch);
  // san is written by the chess rules and gains the mate mark; read is only the cleaned reading,
  // Dh4 turned into Qh4, and gains nothing.
  EXPECT_EQ(mate[3].san, "Qh4#");
  EXPECT_EQ(mate[3].read, "Qh4");
}

// Fits one reading to one position per case and compares every part of the diagnostics. All
// readings are in Dutch letters, so Dd3 is a queen move and Ta5 a rook move, yet the explanations
// name the pieces in English.
TEST(ValidateFrom, ExplainsIllegalReadings) {
  struct Case {
    const char* name;
    std::string fen;
    const char* reading;
    std::string comment;
    std::vector<std::string> near_misses;
    // One entry for each own piece of the kind that was read, in square order. The last field is
    // true when the piece does reach the square and the move fails for another reason, such as an
    // own piece there or a pin. Pawn moves and castling list no origins.
    std::vector<OriginRelation> origins;
    std::optional<std::string> blocked_by;
  };
  const std::string start(rules::kStartFen);
  // In the pinned cases the knight on e2 stands between its king on e1 and the rook on e8, so it
  // reaches c3 but may not go there. With the two rooks, a2 and a4 both hold a pawn on the way to
  // a5, and the one nearer to a1 is named; h1 shares no line with a5, so the pawn on h2 blocks
  // nothing.
  const Case cases[] = {
      {"blocked bishop", start, "Bc4",
       "illegal bishop move to c4: a bishop on c1 cannot reach c4; a bishop on f1 could reach c4 but is blocked by a "
       "pawn on e2",
       {},
       {{"c1", "a bishop on c1 cannot reach c4", false},
        {"f1", "a bishop on f1 could reach c4 but is blocked by a pawn on e2", false}},
       "pawn on e2"},
      {"knight far off", start, "Nf8",
       "illegal knight move to f8: a knight on b1 cannot reach f8; a knight on g1 cannot reach f8 \u2014 did you mean "
       "Nf3?",
       {"Nf3"},
       {{"b1", "a knight on b1 cannot reach f8", false}, {"g1", "a knight on g1 cannot reach f8", false}},
       std::nullopt},
      {"pawn too far", start, "e5",
       "no legal pawn move to e5 here (the square is blocked, or no pawn can reach it) \u2014 did you mean e3?",
       {"e3"}, {}, std::nullopt},
      {"castling at the start", start, "O-O",
       "castling is not legal here (castling rights lost, path blocked, or the king would pass through check)", {}, {},
       std::nullopt},
      // Short castling is legal here, and still no suggestion is appended.
      {"castling the wrong way", "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4", "0-0-0",
       "castling is not legal here (castling rights lost, path blocked, or the king would pass through check)",
       {"O-O"}, {}, std::nullopt},
      {"no queen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNB1KBNR w KQkq - 0 1", "Dd3",
       "no queen: you have no queen on the board to play to d3", {}, {}, std::nullopt},
      {"own piece", start, "Pd2",
       "illegal knight move to d2: a knight on b1 reaches d2, but your own piece is on d2; a knight on g1 cannot "
       "reach d2",
       {},
       {{"b1", "a knight on b1 reaches d2, but your own piece is on d2", true},
        {"g1", "a knight on g1 cannot reach d2", false}},
       std::nullopt},
      {"pinned knight", "4r2k/8/8/8/8/8/4N3/4K3 w - - 0 1", "Pc3",
       "illegal knight move to c3: a knight on e2 reaches c3, but the move is illegal (it would leave your king in "
       "check)",
       {},
       {{"e2", "a knight on e2 reaches c3, but the move is illegal (it would leave your king in check)", true}},
       std::nullopt},
      {"pinned knight capturing", "4r2k/8/8/8/8/2p5/4N3/4K3 w - - 0 1", "Pxc3",
       "illegal knight capture on c3: a knight on e2 could capture on c3, but the move is illegal (it would leave "
       "your king in check)",
       {},
       {{"e2", "a knight on e2 could capture on c3, but the move is illegal (it would leave your king in check)",
         true}},
       std::nullopt},
      // Only the first blocked origin names its blocker; the blocker's
      // colour does not matter.
      {"two rooks blocked", "k7/8/8/8/p7/8/P6p/R3K2R w - - 0 1", "Ta5",
       "illegal rook move to a5: a rook on a1 could reach a5 but is blocked by a pawn on a2; a rook on h1 cannot "
       "reach a5",
       {},
       {{"a1", "a rook on a1 could reach a5 but is blocked by a pawn on a2", false},
        {"h1", "a rook on h1 cannot reach a5", false}},
       "pawn on a2"},
      {"nothing read", start, "", "could not read \"\" as a chess move", {}, {}, std::nullopt},
      {"not a move", start, "xyz", "could not read \"xyz\" as a chess move", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = validate_from(fen(c.fen), plies_of({c.reading}), Notation::Dutch);
    ASSERT_EQ(r.size(), 1u);
    // Refers into `r`, which lives until the end of this pass.
    const Diagnostics& d = illegal(r[0]).diagnostics;
    EXPECT_EQ(d.comment, c.comment);
    EXPECT_EQ(d.near_misses, c.near_misses);
    EXPECT_EQ(d.origins, c.origins);
    EXPECT_EQ(d.blocked_by, c.blocked_by);
    // An illegal ply carries no move, and with no legal move to write out its san is the cleaned
    // reading itself.
    EXPECT_FALSE(r[0].mv.has_value());
    EXPECT_EQ(r[0].read, r[0].san);
  }
}

// 1. d4 has emptied d2, so the knights on b1 and f3 can both go there and Nd2 fits twice. The ply
// is still played, with the first fit, so the replay keeps a known position.
TEST(ValidateFrom, AmbiguousReadingIsPlayedWithItsFirstFit) {
  const auto r = validate_from(Chess(), plies_of({"d4", "d5", "Nf3", "Nc6", "Nd2", "e5"}), Notation::English);
  ASSERT_EQ(r.size(), 6u);
  const auto* a = std::get_if<Ambiguous>(&r[4].status);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->alternatives, (std::vector<std::string>{"Nbd2", "Nfd2"}));
  EXPECT_EQ(r[4].san, "Nbd2");
  EXPECT_EQ(r[4].read, "Nd2");
  ASSERT_TRUE(r[4].mv.has_value());
  // Squares count from a1 = 0 along the first rank, so 1 is b1.
  EXPECT_EQ(r[4].mv->from, rules::Square(1));
  // The replay goes on.
  EXPECT_TRUE(std::holds_alternative<Legal>(r[5].status));
  EXPECT_EQ(r[5].san, "e5");
}

// After a gap the position is no longer known, so later readings are only cleaned and not judged:
// "Nf3!" becomes Nf3 and gets no move. A later ply without any reading stays Blank and does not
// turn Uncertain.
TEST(ValidateFrom, AfterABlankOrIllegalPlyTheRestIsUncertain) {
  const auto r = validate_from(Chess(), plies_of({std::nullopt, "e5", "Nf3!", std::nullopt, ""}), Notation::English);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<Blank>(r[0].status));
  EXPECT_FALSE(r[0].read || r[0].san || r[0].mv);
  EXPECT_TRUE(std::holds_alternative<Uncertain>(r[1].status));
  EXPECT_EQ(r[1].san, "e5");
  EXPECT_TRUE(std::holds_alternative<Uncertain>(r[2].status));
  EXPECT_EQ(r[2].san, "Nf3");
  EXPECT_EQ(r[2].read, "Nf3");
  EXPECT_FALSE(r[2].mv);
  EXPECT_TRUE(std::holds_alternative<Blank>(r[3].status));
  EXPECT_TRUE(std::holds_alternative<Uncertain>(r[4].status));  // an empty text is a reading

  // The second e4 is Black's turn, and no black pawn can get there. The Nf3 after it would have
  // been legal for White, but it can no longer be judged.
  const auto after_illegal = validate_from(Chess(), plies_of({"e4", "e4", "Nf3"}), Notation::English);
  EXPECT_TRUE(std::holds_alternative<Legal>(after_illegal[0].status));
  EXPECT_TRUE(std::holds_alternative<Illegal>(after_illegal[1].status));
  EXPECT_TRUE(std::holds_alternative<Uncertain>(after_illegal[2].status));
}

// Also shows that a replay may begin with Black to move. Two moves are played from the position,
// and the caller's object must not change.
TEST(ValidateFrom, StartPositionIsCopied) {
  const Chess start = fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  const Chess before = start;
  const auto r = validate_from(start, plies_of({"e5", "Nf3"}), Notation::English);
  EXPECT_TRUE(std::holds_alternative<Legal>(r[0].status));
  EXPECT_TRUE(std::holds_alternative<Legal>(r[1].status));
  EXPECT_EQ(start, before);
}

// The suggestions are the reading's confusions that are legal in the position, in the order the
// confusions are listed. For Nb3 the file changes give Na3 and then Nc3, both legal. For Nd2 none
// of the variants can be played from the start, so the list stays empty.
TEST(NearMissSuggestions, LegalMovesOneConfusionAwayInOrderFound) {
  struct Case {
    std::string fen;
    const char* reading;
    Notation notation;
    std::vector<std::string> want;
  };
  const std::string start(rules::kStartFen);
  const Case cases[] = {
      {start, "Nb3", Notation::English, {"Na3", "Nc3"}},
      {start, "Rf3", Notation::English, {"Nf3"}},
      {start, "Tf3", Notation::Dutch, {"Nf3"}},
      {start, "e5", Notation::English, {"e3"}},
      {start, "Nd2", Notation::English, {}},
      {start, "Nf3", Notation::English, {}},  // the reading itself is not a near miss
      // A check mark in the reading does not stop the suggestion, and the
      // suggestion is written as the rules write it.
      {"rnbqkbnr/ppppp2p/5p2/6p1/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 3", "Qh3", Notation::English, {"Qh5#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(near_miss_suggestions(fen(c.fen), c.reading, c.notation), c.want);
  }
}

// An empty list must leave the message exactly as it was, since the suggestions are simply
// appended.
TEST(WithSuggestions, JoinsTexts) {
  const std::vector<std::string> none, one{"Nf3"}, two{"Nf3", "Nc3"};
  EXPECT_EQ(with_suggestions("msg", none), "msg");
  EXPECT_EQ(with_suggestions("msg", one), "msg \u2014 did you mean Nf3?");
  EXPECT_EQ(with_suggestions("msg", two), "msg \u2014 did you mean Nf3 or Nc3?");
}

// ---- Model test: random legal games written as readings.

// A SAN text in the sheet's piece letters.
std::string in_letters(const std::string& san, Notation n) {
  if (n == Notation::English) return san;
  std::string out = san;
  // Translates capitals wherever they stand, so a promotion piece changes too: e8=Q becomes e8=D.
  // K is the same letter in both notations, and a small b is a file and stays.
  for (char& c : out) {
    switch (c) {
      case 'Q': c = 'D'; break;
      case 'R': c = 'T'; break;
      case 'B': c = 'L'; break;
      case 'N': c = 'P'; break;
    }
  }
  return out;
}

// Every text one handwriting confusion away from an English SAN text, made
// independently of the module: castling swapped, the capture mark dropped
// or added before the destination, one character swapped for a look-alike.
std::vector<std::string> confusions_of(const std::string& san) {
  // Both tables are symmetric, and the model test needs that: if Nc3 was read as Nb3, swapping b
  // back to c must lead to the truth again. An entry here that the module does not know would make
  // that test fail. Q, 2 and 4 have no look-alikes.
  static const std::map<char, std::string> piece{{'K', "NR"}, {'R', "NKB"}, {'N', "RK"}, {'B', "R"}};
  static const std::map<char, std::string> other{{'a', "b"},  {'b', "ac"}, {'c', "bd"}, {'d', "ce"},
                                                 {'e', "df"}, {'f', "eg"}, {'g', "fh"}, {'h', "g"},
                                                 {'1', "7"},  {'3', "58"}, {'5', "368"}, {'6', "58"},
                                                 {'7', "1"},  {'8', "356"}};
  std::vector<std::string> out;
  // Check and mate marks are set aside so that they do not get in the way of finding the squares,
  // and are put back on each text.
  std::string bare = san;
  while (!bare.empty() && (bare.back() == '+' || bare.back() == '#')) bare.pop_back();
  const std::string mark = san.substr(bare.size());
  if (bare == "O-O") out.push_back("O-O-O" + mark);
  if (bare == "O-O-O") out.push_back("O-O" + mark);
  // Castling has no piece letter, file or rank to confuse, so the swapped form is all there is.
  if (bare.starts_with("O-O")) return out;
  if (const auto x = bare.find('x'); x != std::string::npos) {
    out.push_back(bare.substr(0, x) + bare.substr(x + 1) + mark);
  } else {
    // The destination is the last file letter followed by a digit.
    std::size_t at = std::string::npos;
    // Keeps the last match, so a disambiguating file is passed over: in Nbd2 it stops at the d and
    // gives Nbxd2. In e8=Q it stops at the e and gives xe8=Q.
    for (std::size_t i = 0; i + 1 < bare.size(); ++i)
      if (bare[i] >= 'a' && bare[i] <= 'h' && bare[i + 1] >= '1' && bare[i + 1] <= '8') at = i;
    out.push_back(bare.substr(0, at) + "x" + bare.substr(at) + mark);
  }
  for (std::size_t i = 0; i < bare.size(); ++i) {
    // Piece look-alikes apply to the first character only. A pawn move begins with a small file
    // letter, which the piece table does not hold, so it never turns into a piece move.
    const auto& table = i == 0 && piece.count(bare[i]) ? piece : other;
    const auto it = table.find(bare[i]);
    // Characters without look-alikes, such as x and =, are left alone, and so is a promotion
    // piece, which the module never changes either.
    if (it == table.end() || (i > 0 && piece.count(bare[i]))) continue;
    for (char sub : it->second) {
      std::string t = bare;
      t[i] = sub;
      out.push_back(t + mark);
    }
  }
  return out;
}

// The three lists run in step: entry i of each belongs to ply i.
struct RandomGame {
  std::vector<rules::Move> moves;
  std::vector<std::string> sans;
  std::vector<Chess> before;  // the position before each move
};

// Plays random legal moves from the start position. A game that ends in mate or stalemate stops
// early, so the lists may hold fewer than max_plies entries. The generator is shared by reference,
// so each call goes on from where the last one left it.
RandomGame random_game(std::mt19937& rng, int max_plies) {
  RandomGame g;
  Chess pos;
  for (int ply = 0; ply < max_plies; ++ply) {
    const rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    const rules::Move m = legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
    // The position is saved and the SAN written before the move is played, because SAN depends on
    // what else could move there. The move comes from the legal list, so playing it unchecked is
    // fine.
    g.before.push_back(pos);
    g.moves.push_back(m);
    g.sans.push_back(rules::move_to_san(pos, m));
    pos.play_unchecked(m);
  }
  return g;
}

// Checks three things on each game: written out in either notation it fits back move for move;
// each single confusion that fits no legal move has the true move among its near misses; and one
// such error inside a game makes everything after it uncertain.
TEST(FittingModel, RandomGamesFitBackAndConfusionsPointToTheTruth) {
  // With a fixed seed the same build plays the same games, so the game and ply in a failure text
  // can be found again.
  std::mt19937 rng(20240607);
  std::size_t confused_checked = 0;
  for (int game = 0; game < 60; ++game) {
    // The limit grows from 40 plies in the first game to 158 in the last.
    const RandomGame g = random_game(rng, 40 + game * 2);
    for (const Notation n : {Notation::Dutch, Notation::English}) {
      std::vector<std::vector<Candidate>> readings;
      for (const std::string& san : g.sans) readings.push_back({Candidate{in_letters(san, n), 1.0f}});
      const auto fitted = validate_from(Chess(), readings, n);
      ASSERT_EQ(fitted.size(), g.sans.size());
      for (std::size_t i = 0; i < fitted.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<Legal>(fitted[i].status)) << "game " << game << " ply " << i;
        EXPECT_EQ(fitted[i].san, g.sans[i]);
        EXPECT_EQ(fitted[i].mv, g.moves[i]);
      }

      // Every confusion of every ply that fits no legal move there.
      for (std::size_t i = 0; i < g.sans.size(); ++i) {
        for (const std::string& wrong : confusions_of(g.sans[i])) {
          const std::vector<std::vector<Candidate>> one{{Candidate{in_letters(wrong, n), 1.0f}}};
          const auto r = validate_from(g.before[i], one, n);
          // Some confusions are legal or ambiguous moves themselves. Nothing in the position
          // reveals those as errors, so they say nothing about suggestions.
          if (!std::holds_alternative<Illegal>(r[0].status)) continue;
          const auto& near = std::get<Illegal>(r[0].status).diagnostics.near_misses;
          EXPECT_NE(std::find(near.begin(), near.end(), g.sans[i]), near.end())
              << "game " << game << " ply " << i << ": " << g.sans[i] << " read as " << wrong;
          ++confused_checked;
        }
      }
    }
    // One confused ply inside the whole game: legal before, uncertain after.
    const std::size_t at = g.sans.size() / 2;
    for (const std::string& wrong : confusions_of(g.sans[at])) {
      std::vector<std::vector<Candidate>> readings;
      for (std::size_t i = 0; i < g.sans.size(); ++i) readings.push_back({Candidate{i == at ? wrong : g.sans[i], 1.0f}});
      const auto r = validate_from(Chess(), readings, Notation::English);
      // Tries the confusions in turn until one fits no legal move at that ply. Any other would be
      // played, and the later plies would then be judged in a different position.
      if (!std::holds_alternative<Illegal>(r[at].status)) continue;
      for (std::size_t i = 0; i < at; ++i) EXPECT_TRUE(std::holds_alternative<Legal>(r[i].status));
      // The later readings are all true moves of the game, and they are uncertain only because the
      // position has been lost.
      for (std::size_t i = at + 1; i < r.size(); ++i) EXPECT_TRUE(std::holds_alternative<Uncertain>(r[i].status));
      break;
    }
  }
  // The games must have exercised the property, not skipped past it.
  EXPECT_GT(confused_checked, 5000u);
}

// Readings without disambiguation against a plain reference: the legal
// list in generation order filtered by the pattern. Where several pieces
// fit, the first in generation order is played and all are listed in order.
TEST(FittingModel, AmbiguousReadingsFollowGenerationOrder) {
  std::mt19937 rng(38);
  std::size_t ambiguous = 0;
  for (int game = 0; game < 40; ++game) {
    const RandomGame g = random_game(rng, 120);
    for (const Chess& pos : g.before) {
      const rules::MoveList legal = pos.legal_moves();
      // Every legal piece move is written without its origin, so a reading shared by several
      // pieces is tried once for each of them.
      for (const rules::Move& m : legal) {
        const auto piece = pos.board().piece_at(m.from);
        // The reading built below is a piece letter and a square, a form that neither castling nor
        // a pawn move has.
        if (m.is_castle() || !piece || piece->role == rules::Role::Pawn) continue;
        // Nbd2 and Nfd2 both become Nd2 here. An occupied target means a capture; en passant is
        // the exception, but pawns are already left out.
        const std::string reading = std::string(1, rules::role_letter(piece->role)) +
                                    (pos.board().is_occupied(m.to) ? "x" : "") + m.to.name();
        const rules::SanPattern pattern = *rules::SanPattern::parse(reading);
        std::vector<rules::Move> fits;
        // Filtering keeps the generation order, so fits[0] is the move that validate_from has to
        // play.
        for (const rules::Move& k : legal)
          if (pattern.matches(k, pos)) fits.push_back(k);
        const std::vector<std::vector<Candidate>> one{{Candidate{reading, 1.0f}}};
        const ResolvedPly r = validate_from(pos, one, Notation::English)[0];
        // The move the reading was made from must fit it at least. The assertion also keeps
        // fits[0] below within range.
        ASSERT_FALSE(fits.empty()) << reading;
        EXPECT_EQ(r.mv, fits[0]) << reading;
        EXPECT_EQ(r.san, rules::move_to_san(pos, fits[0]));
        // A single fit needs no choice, so the ply is plainly Legal even though the reading names
        // no origin.
        if (fits.size() == 1) {
          EXPECT_TRUE(std::holds_alternative<Legal>(r.status)) << reading;
          continue;
        }
        ++ambiguous;
        // Written by the rules with their disambiguation, so the alternatives tell the pieces
        // apart where the reading did not.
        std::vector<std::string> want;
        for (const rules::Move& k : fits) want.push_back(rules::move_to_san(pos, k));
        const auto* a = std::get_if<Ambiguous>(&r.status);
        ASSERT_NE(a, nullptr) << reading;
        EXPECT_EQ(a->alternatives, want) << reading;
      }
    }
  }
  // Makes sure the games really met shared target squares; without them the checks above would
  // pass with nothing tested.
  EXPECT_GT(ambiguous, 100u);
}

}  // namespace
}  // namespace recognize::core
