// pgn-gen: writes a reproducible PGN file of plausible-looking games for the
// PGN reading benchmark. Each game starts with a random line of the built-in
// ECO catalogue and goes on with random legal moves (captures favoured, so
// games stay of realistic length); about one game in ten carries comments,
// NAGs and a short variation.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "openings/catalog.h"
#include "openings/eco_data.h"
#include "rules/position.h"
#include "rules/san.h"

namespace {

// Builds random games one after another and writes them to standard output as PGN. The constructor
// turns the catalogue texts into opening lines, each an ECO code with its parsed moves; game()
// picks one, plays it and goes on with random_move(), then wraps the collected tokens under a tag
// header. Every random choice draws from the one generator, so the order of draws is part of the
// result: adding, removing or moving a draw changes all later output for the same seed.
struct Generator {
  explicit Generator(uint64_t seed) : rng(seed) {
    for (std::string_view text : openings::kEcoTexts) {
      // Skips the first line of the text; without any newline, npos + 1 wraps to 0 and reading
      // starts at the beginning.
      std::size_t start = text.find('\n') + 1;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // On a last line without newline, end is npos and the huge count is cut by substr to what
        // is left.
        std::string_view line = text.substr(start, end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        std::size_t tab = line.find('\t');
        std::size_t last = line.rfind('\t');
        // A usable line has at least two tabs: the code stands before the first and the moves
        // after the last.
        if (tab == std::string_view::npos || last == tab) continue;
        lines.push_back({std::string(line.substr(0, tab)), openings::parse_sans(line.substr(last + 1))});
      }
    }
  }

  // Uniform in 0 to n - 1. n must be at least 1, as 0 - 1 would wrap.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  // A random legal move, captures favoured.
  rules::Move random_move(const rules::Chess& pos, const rules::MoveList& legal) {
    // In the other 65% of cases the draw is over all moves, captures included. `legal` must not be
    // empty.
    if (chance(0.35)) {
      std::vector<std::size_t> captures;
      for (std::size_t i = 0; i < legal.size(); ++i)
        if (legal[i].is_en_passant() || pos.board().piece_at(legal[i].to)) captures.push_back(i);
      if (!captures.empty()) return legal[captures[pick(captures.size())]];
    }
    return legal[pick(legal.size())];
  }

  // Movetext tokens of a few random plies from `pos`, for a variation.
  std::vector<std::string> variation(rules::Chess pos, int ply) {
    std::vector<std::string> out;
    int n = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) {
      rules::MoveList legal = pos.legal_moves();
      if (legal.empty()) break;
      rules::Move m = random_move(pos, legal);
      if (ply % 2 == 0) out.push_back(fmt::format("{}.", ply / 2 + 1));
      else if (i == 0) out.push_back(fmt::format("{}...", ply / 2 + 1));
      out.push_back(rules::move_to_san(pos, m));
      pos = pos.apply_raw(m);
      ++ply;
    }
    return out;
  }

  std::string game(uint64_t number) {
    const auto& [eco, opening] = lines[pick(lines.size())];
    const bool annotate = chance(0.1);
    // Between 40 and 139 plies, unless mate or stalemate comes first.
    const int target = 40 + static_cast<int>(pick(100));
    rules::Chess pos;
    std::vector<std::string> tokens;
    std::string result;
    for (int ply = 0; ply < target; ++ply) {
      rules::MoveList legal = pos.legal_moves();
      if (legal.empty()) {
        // With no legal move the side to move is mated if in check, otherwise stalemated.
        result = pos.in_check() ? (pos.turn() == rules::Color::White ? "0-1" : "1-0") : "1/2-1/2";
        break;
      }
      rules::Move m;
      bool from_book = false;
      if (static_cast<std::size_t>(ply) < opening.size()) {
        auto book = opening[ply].to_move(pos);
        if (book) {
          m = *book;
          from_book = true;
        }
      }
      // Covers both the end of the opening line and a book move that does not resolve in this
      // position.
      if (!from_book) m = random_move(pos, legal);
      if (ply % 2 == 0) tokens.push_back(fmt::format("{}.", ply / 2 + 1));
      tokens.push_back(rules::move_to_san(pos, m));
      if (annotate && ply > 4 && chance(0.08)) {
        tokens.push_back(chance(0.5) ? "$1" : "$6");
        tokens.push_back("{Een opmerking bij deze zet.}");
        tokens.push_back("(");
        // `pos` is still the position before the move just written, so the variation is an
        // alternative to that move; this must stay ahead of apply_raw below.
        for (auto& t : variation(pos, ply)) tokens.push_back(std::move(t));
        tokens.push_back(")");
      }
      pos = pos.apply_raw(m);
    }
    // Still empty when the game stopped at its target length, so a result is drawn.
    if (result.empty()) {
      static const char* kResults[] = {"1-0", "0-1", "1/2-1/2"};
      result = kResults[pick(3)];
    }
    // Game 12345 becomes event "Benchmark 12", round "345". Days stop at 28 so that the date
    // exists in every month.
    std::string out = fmt::format(
        "[Event \"Benchmark {}\"]\n[Site \"Marolin\"]\n[Date \"2024.{:02}.{:02}\"]\n[Round \"{}\"]\n"
        "[White \"Player {}\"]\n[Black \"Player {}\"]\n[Result \"{}\"]\n[WhiteElo \"{}\"]\n"
        "[BlackElo \"{}\"]\n[ECO \"{}\"]\n\n",
        number / 1000, 1 + pick(12), 1 + pick(28), number % 1000, pick(5000), pick(5000), result,
        1800 + pick(1000), 1800 + pick(1000), eco);
    std::size_t col = 0;
    tokens.push_back(result);
    for (const std::string& t : tokens) {
      // Lines hold at most 79 characters: at column 75 a token of 3 still fits after its space,
      // one of 4 starts a new line.
      if (col > 0 && col + 1 + t.size() > 79) {
        out += '\n';
        col = 0;
      } else if (col > 0) {
        out += ' ';
        ++col;
      }
      out += t;
      col += t.size();
    }
    out += "\n\n";
    return out;
  }

  std::mt19937_64 rng;
  std::vector<std::pair<std::string, std::vector<rules::San>>> lines;
};

tool::Registration reg("pgn-gen", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("pgn-gen", "Write a reproducible benchmark PGN of random games to standard output");
  // Shared pointers, because the options and the callback use these values after this lambda has
  // returned.
  auto games = std::make_shared<uint64_t>(100000);
  auto seed = std::make_shared<uint64_t>(1);
  cmd->add_option("--games", *games, "number of games")->capture_default_str();
  cmd->add_option("--seed", *seed, "random seed")->capture_default_str();
  cmd->callback([games, seed] {
    Generator gen(*seed);
    // One generator serves all games, so a smaller --games gives the opening part of a larger run
    // with the same seed.
    for (uint64_t i = 0; i < *games; ++i) {
      std::string g = gen.game(i + 1);
      std::fwrite(g.data(), 1, g.size(), stdout);
    }
    std::fflush(stdout);
  });
});

}  // namespace
