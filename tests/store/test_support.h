// Shared helpers of the game-database tests: temporary database files and
// reproducible PGN text of random legal games.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pgn/source.h"
#include "rules/position.h"
#include "rules/san.h"
#include "store/check.h"
#include "store/db.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace store::testing {

using test_support::TempDir;

// One game of random legal moves with the given headers, as PGN text.
inline std::string random_game(std::mt19937_64& rng, int plies, const std::string& white, const std::string& black,
                               const std::string& date = "2020.01.01", const std::string& eco = "") {
  std::string out = fmt::format("[White \"{}\"]\n[Black \"{}\"]\n[Date \"{}\"]\n", white, black, date);
  if (!eco.empty()) out += fmt::format("[ECO \"{}\"]\n", eco);
  out += "\n";
  rules::Chess pos;
  for (int ply = 0; ply < plies; ++ply) {
    rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    rules::Move m = legal[std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng)];
    if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
    out += rules::move_to_san(pos, m) + " ";
    pos = pos.apply_raw(m);
  }
  return out + "*\n\n";
}

// `n` random games, players drawn from a small set, ECO codes on some.
inline std::string random_games(int n, uint64_t seed, int plies = 30) {
  std::mt19937_64 rng(seed);
  static const char* names[] = {"Anand", "Carlsen", "ÉCOLE B", "Kasparov", "", "Polgar"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string eco = i % 3 == 0 ? fmt::format("B{:02}", i % 100) : "";
    out += random_game(rng, plies, names[i % 6], names[(i + 2) % 6], fmt::format("20{:02}.01.01", i % 30), eco);
  }
  return out;
}

// `n` copies of `text`.
inline std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}
// What an annotated game's text holds, counted as it is written.
struct TreeTally {
  std::size_t variations = 0, moves = 0, comments = 0, nags = 0;
  bool operator==(const TreeTally&) const = default;
};

// A repertoire kept as one game, as a user's opening file holds it: a main
// line of 40 random legal half-moves and `variations` variations of
// `plies` random legal half-moves each, all of them alternatives to White's
// first move (so each starts "1."), comments on some of their moves (every
// third variation) and a NAG on others, and a closing comment after the
// last main-line move. `tally` receives what the text holds.
inline std::string repertoire_game(std::size_t variations, int plies, uint64_t seed, TreeTally& tally) {
  static const char* const kComments[] = {"main idea", "the usual plan", "sharper, see chapter 4", "unclear",
                                          "Black equalises with ...d5"};
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  tally = {};
  // `count` random legal half-moves from the start, numbered as PGN numbers
  // a line that starts with White's first move.
  auto line = [&](int count, bool annotate) {
    std::string out;
    rules::Chess pos;
    bool number = true;
    for (int ply = 0; ply < count; ++ply) {
      rules::MoveList legal = pos.legal_moves();
      if (legal.empty()) break;
      const rules::Move m = legal[pick(legal.size())];
      if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
      else if (number) out += fmt::format("{}... ", ply / 2 + 1);
      out += rules::move_to_san(pos, m) + " ";
      ++tally.moves;
      number = false;
      if (annotate && pick(6) == 0) {
        out += fmt::format("${} ", 1 + pick(20));
        ++tally.nags;
      }
      if (annotate && pick(4) == 0) {
        out += fmt::format("{{{}}} ", kComments[pick(5)]);
        ++tally.comments;
        number = true;
      }
      pos.play_unchecked(m);
    }
    return out;
  };
  std::string main = line(40, false);
  const std::size_t first = main.find(' ', 3) + 1;  // after "1. <move> "
  std::string out = "[Event \"Repertoire\"]\n[White \"Wit\"]\n[Black \"Zwart\"]\n[Result \"*\"]\n\n";
  out += main.substr(0, first);
  for (std::size_t v = 0; v < variations; ++v) {
    out += "(" + line(plies, v % 3 == 0) + ") ";
    ++tally.variations;
  }
  // Black's reply follows the variations with its number.
  out += "1... " + main.substr(first);
  out += "{end of the repertoire} *\n";
  ++tally.comments;
  return out;
}

// The byte offset at which the text's game number `n` (from 0) begins.
inline size_t game_start(const std::string& text, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i <= n; ++i) {
    at = text.find("[White ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) throw std::out_of_range("the text holds fewer games");
  }
  return at;
}

// A stream that hands out its text up to `gate` bytes and then waits until
// the gate is opened, from any thread. A gate still shut after a minute
// fails the read: a reader that needs more than the gate lets through
// before it opens the gate ends with that error instead of hanging.
class GatedSource final : public pgn::ByteSource {
 public:
  GatedSource(std::string text, size_t gate) : text_(std::move(text)), gate_(gate) {}

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override {
    if (pos_ < gate_) {
      n = std::min(n, gate_ - pos_);
    } else {
      std::unique_lock lock(mutex_);
      if (!opened_.wait_for(lock, test_support::kPatience, [&] { return open_; })) {
        return base::fail(pgn::IoError{"the gate was never opened"});
      }
    }
    n = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  const std::string text_;
  const size_t gate_;
  size_t pos_ = 0;  // only the reading thread moves it
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The user of the cadence tests, as the progress callback of an import
// over a GatedSource: records every report, opens the gate at report 1,500
// and asks to stop just after report `cancel_after` (0: never), which the
// import hears at its next report.
class WatchingUser {
 public:
  WatchingUser(GatedSource& source, uint32_t cancel_after) : source_(source), cancel_after_(cancel_after) {}

  std::function<bool(uint32_t)> callback() {
    return [this](uint32_t n) {
      reports_.push_back(n);
      const bool go_on = !cancel_;
      if (n == 1500) source_.open();
      if (n == cancel_after_) cancel_ = true;
      return go_on;
    };
  }
  const std::vector<uint32_t>& reports() const { return reports_; }

  // The reports of a run that counts to `last` in steps of 500, then, when
  // it was not cancelled, reports its `total` once more at the end.
  std::vector<uint32_t> expected(uint32_t last, uint32_t total) const {
    std::vector<uint32_t> out;
    for (uint32_t n = 500; n <= last; n += 500) out.push_back(n);
    if (cancel_after_ == 0) out.push_back(total);
    return out;
  }

 private:
  GatedSource& source_;
  const uint32_t cancel_after_;
  std::vector<uint32_t> reports_;
  bool cancel_ = false;
};

inline std::shared_ptr<Db> open_db(const std::string& path) {
  auto db = Db::open(path);
  if (!db) ADD_FAILURE() << db.error().to_string();
  return db ? *db : nullptr;
}

inline ImportStats import_text(Db& db, const std::string& text, uint32_t batch = 50000,
                               Db::ImportProgress progress = nullptr) {
  pgn::MemorySource source(text);
  auto stats = db.import_batched(source, batch, std::move(progress));
  if (!stats) ADD_FAILURE() << stats.error().to_string();
  return stats ? *stats : ImportStats{};
}

// The checker's verdict, with its problems in the failure message.
inline ::testing::AssertionResult consistent(const Db& db) {
  auto report = check_database(db);
  if (!report) return ::testing::AssertionFailure() << report.error().to_string();
  if (report->clean()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& p : report->problems) failure << p << "\n";
  return failure;
}

}  // namespace store::testing
