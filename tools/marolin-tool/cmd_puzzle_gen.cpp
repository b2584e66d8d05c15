// puzzle-gen: writes a reproducible puzzle CSV in the public collection's
// layout to standard output (plain, gzip or zstd), for the import
// benchmarks. Each row is a position of a stored game (the FEN before the
// "opponent's" move) with the game's next moves as its line, real theme
// names with a realistic spread (one outcome theme, one length theme, one
// phase theme, a few motifs), opening tags from the opening catalogue in
// the opening phase, and a few percent of rows with an unreadable FEN or
// an illegal move. The same database, row count and seed give the same
// bytes, whatever the number of threads. The database is only read (a
// read-only open: not one byte of it changes); the CSV goes to standard
// output alone.
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "command.h"
#include "database.h"
#include "openings/catalog.h"
#include "rules/fen.h"
#include "rules/position.h"
#include "rules/uci.h"
#include "store/db.h"

namespace {

constexpr const char* kHeader =
    "PuzzleId,FEN,Moves,Rating,RatingDeviation,Popularity,NbPlays,Themes,GameUrl,OpeningTags\n";

// Tactical motifs, most frequent first (drawn with falling weights).
constexpr const char* kMotifs[] = {
    "fork",           "kingsideAttack", "sacrifice",        "defensiveMove",   "hangingPiece",   "pin",
    "advancedPawn",   "discoveredAttack", "deflection",     "attraction",      "quietMove",      "exposedKing",
    "skewer",         "trappedPiece",   "backRankMate",     "promotion",       "capturingDefender", "intermezzo",
    "clearance",      "queensideAttack", "xRayAttack",      "doubleCheck",     "zugzwang",       "interference",
    "smotheredMate",  "attackingF2F7",  "hookMate",         "master",          "masterVsMaster", "enPassant",
    "castling",       "underPromotion", "arabianMate",      "anastasiaMate",   "dovetailMate",   "bodenMate",
    "doubleBishopMate", "superGM",
};
constexpr const char* kEndgames[] = {"rookEndgame", "pawnEndgame", "queenEndgame", "knightEndgame",
                                     "bishopEndgame", "queenRookEndgame"};
constexpr const char* kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct Game {
  std::vector<uint8_t> moves;
  std::string opening;  // the catalogue's name, empty when none
};

// The catalogue name as opening tags: family, then family and variation,
// spaces as underscores ("Sicilian Defense: Najdorf Variation" gives
// "Sicilian_Defense Sicilian_Defense_Najdorf_Variation").
std::string opening_tags(const std::string& name) {
  auto tag = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == ' ' || c == '-') out.push_back('_');
      else if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
  };
  const size_t colon = name.find(':');
  const std::string family = tag(name.substr(0, colon));
  if (colon == std::string::npos) return family;
  std::string_view rest = std::string_view(name).substr(colon + 1);
  rest = rest.substr(0, rest.find(','));
  return family + " " + family + "_" + tag(rest.substr(rest.find_first_not_of(' ')));
}

class RowMaker {
 public:
  RowMaker(const std::vector<Game>& games, uint64_t seed) : games_(games), seed_(seed) {}

  // Row `index`; its own generator makes it independent of the others.
  std::string row(uint64_t index) const {
    std::mt19937_64 rng(seed_ * 0x9E3779B97F4A7C15ULL + index);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

    // A game long enough for a puzzle, and the ply of the puzzle's FEN.
    const Game* game = nullptr;
    do game = &games_[pick(games_.size())];
    while (game->moves.size() < 4);
    const size_t plies = game->moves.size();
    const size_t first = std::min<size_t>(8, plies - 2);
    const size_t at = first + pick(plies - 1 - first);
    // Solver moves: mostly two, sometimes one, three or four.
    static constexpr std::array<size_t, 8> kSolverMoves = {1, 2, 2, 2, 3, 3, 4, 1};
    const size_t solver_moves = std::min((plies - at) / 2, kSolverMoves[pick(kSolverMoves.size())]);
    const size_t line = std::max<size_t>(2, solver_moves * 2);

    rules::Chess pos;
    rules::MoveList legal;
    for (size_t i = 0; i < at; ++i) {
      pos.legal_moves(legal);
      pos.play_unchecked(legal[game->moves[i]]);
    }
    std::string fen = rules::write_fen(pos);
    const bool black = pos.turn() == rules::Color::Black;
    const auto pieces = pos.board().occupied().count();
    std::vector<std::string> moves;
    for (size_t i = at; i < at + line && i < plies; ++i) {
      pos.legal_moves(legal);
      const rules::Move m = legal[game->moves[i]];
      moves.push_back(rules::UciMove::from_move(m).to_string());
      pos.play_unchecked(m);
    }

    // A few rows the import must skip or cut short.
    if (chance(0.02)) {
      if (chance(0.5)) std::replace(fen.begin(), fen.end(), 'k', 'q');  // no black king
      else fen.resize(fen.size() / 3);
    } else if (chance(0.02) && moves.size() > 1) {
      std::string& m = moves[1 + pick(moves.size() - 1)];
      m = m.substr(2, 2) + m.substr(0, 2);  // the move backwards
    }

    std::vector<std::string> themes;
    const double outcome = std::uniform_real_distribution<double>(0, 1)(rng);
    if (outcome < 0.5) themes.push_back("advantage");
    else if (outcome < 0.83) themes.push_back("crushing");
    else if (outcome < 0.97) {
      themes.push_back("mate");
      themes.push_back(fmt::format("mateIn{}", std::max<size_t>(1, moves.size() / 2)));
    } else {
      themes.push_back("equality");
    }
    static constexpr const char* kLengths[] = {"oneMove", "oneMove", "short", "long", "veryLong"};
    themes.push_back(kLengths[std::min<size_t>(moves.size() / 2, 4)]);
    const bool opening = at < 20;
    if (opening) {
      themes.push_back("opening");
    } else if (pieces <= 12) {
      themes.push_back("endgame");
      themes.push_back(kEndgames[pick(std::size(kEndgames))]);
    } else {
      themes.push_back("middlegame");
    }
    // Motif k is drawn with weight about 1 / (k + 2).
    const size_t motifs = pick(4);
    for (size_t k = 0; k < motifs; ++k) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      const auto idx = static_cast<size_t>(std::pow(static_cast<double>(std::size(kMotifs)) + 2, u)) - 1;
      const char* motif = kMotifs[std::min(idx, std::size(kMotifs) - 1)];
      if (std::find(themes.begin(), themes.end(), motif) == themes.end()) themes.push_back(motif);
    }
    std::sort(themes.begin(), themes.end());

    std::string id;
    for (uint64_t v = index, k = 0; k < 5; ++k, v /= 62) id.insert(id.begin(), kBase62[v % 62]);
    std::string url_id;
    for (int k = 0; k < 8; ++k) url_id.push_back(kBase62[pick(62)]);
    const double rating = std::clamp(std::normal_distribution<double>(1500, 450)(rng), 400.0, 3200.0);
    const int popularity = chance(0.1) ? static_cast<int>(pick(201)) - 100 : 80 + static_cast<int>(pick(21));
    const uint64_t plays = static_cast<uint64_t>(std::exp(std::normal_distribution<double>(6, 2)(rng)));
    std::string moves_text;
    for (const std::string& m : moves) moves_text += (moves_text.empty() ? "" : " ") + m;
    std::string themes_text;
    for (const std::string& t : themes) themes_text += (themes_text.empty() ? "" : " ") + t;
    return fmt::format("{},{},{},{},{},{},{},{},https://lichess.org/{}{}#{},{}\n", id, fen, moves_text,
                       static_cast<int>(rating), 70 + pick(30), popularity, plays, themes_text, url_id,
                       black ? "/black" : "", at + 1, opening && !game->opening.empty() ? opening_tags(game->opening) : "");
  }

 private:
  const std::vector<Game>& games_;
  uint64_t seed_;
};

// Standard output, plain or compressed.
class Output {
 public:
  enum class Kind { Plain, Gzip, Zstd };

  explicit Output(Kind kind) : kind_(kind), buf_(size_t{1} << 20) {
    if (kind_ == Kind::Gzip) deflateInit2(&z_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (kind_ == Kind::Zstd) {
      zstd_ = ZSTD_createCCtx();
      ZSTD_CCtx_setParameter(zstd_, ZSTD_c_compressionLevel, 3);
      ZSTD_CCtx_setParameter(zstd_, ZSTD_c_checksumFlag, 1);
      ZSTD_CCtx_setParameter(zstd_, ZSTD_c_nbWorkers, 4);
    }
  }

  void write(const std::string& bytes) { put(bytes.data(), bytes.size(), false); }
  void finish() {
    put(nullptr, 0, true);
    if (kind_ == Kind::Gzip) deflateEnd(&z_);
    if (kind_ == Kind::Zstd) ZSTD_freeCCtx(zstd_);
    std::fflush(stdout);
  }

 private:
  void put(const char* data, size_t n, bool last) {
    switch (kind_) {
      case Kind::Plain:
        if (n) std::fwrite(data, 1, n, stdout);
        return;
      case Kind::Gzip: {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(n);
        int ret;
        do {
          z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
          z_.avail_out = static_cast<uInt>(buf_.size());
          ret = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
          std::fwrite(buf_.data(), 1, buf_.size() - z_.avail_out, stdout);
        } while (z_.avail_out == 0 || (last && ret != Z_STREAM_END));
        return;
      }
      case Kind::Zstd: {
        ZSTD_inBuffer in{data, n, 0};
        size_t remaining;
        do {
          ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
          remaining = ZSTD_compressStream2(zstd_, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
          std::fwrite(buf_.data(), 1, out.pos, stdout);
        } while (!ZSTD_isError(remaining) && (last ? remaining != 0 : in.pos < in.size));
        return;
      }
    }
  }

  Kind kind_;
  std::vector<char> buf_;
  z_stream z_{};
  ZSTD_CCtx* zstd_ = nullptr;
};

void run(const std::string& db_path, uint64_t rows, uint64_t seed, Output::Kind kind) {
  auto db = tool::open_database(db_path, tool::OpenMode::ReadOnly);
  if (!db) return;
  std::vector<Game> games;
  auto walked = db->for_each_game([&](uint32_t, const core::GameMeta&, std::span<const uint8_t> moves)
                                         -> store::Result<bool> {
    games.push_back(Game{std::vector<uint8_t>(moves.begin(), moves.end()), {}});
    return true;
  });
  if (!walked) {
    fmt::print(stderr, "{}\n", walked.error().to_string());
    tool::exit_code() = 1;
    return;
  }
  if (std::none_of(games.begin(), games.end(), [](const Game& g) { return g.moves.size() >= 4; })) {
    fmt::print(stderr, "{}: no stored game has 4 plies or more\n", db_path);
    tool::exit_code() = 1;
    return;
  }
  tbb::parallel_for(size_t{0}, games.size(), [&](size_t g) {
    if (auto o = openings::classify(games[g].moves)) games[g].opening = o->name;
  });

  RowMaker maker(games, seed);
  Output out(kind);
  out.write(kHeader);
  constexpr uint64_t kChunk = 16384;
  std::vector<std::string> chunk;
  for (uint64_t begin = 0; begin < rows; begin += kChunk) {
    const uint64_t end = std::min(rows, begin + kChunk);
    chunk.assign(end - begin, {});
    tbb::parallel_for(begin, end, [&](uint64_t i) { chunk[i - begin] = maker.row(i); });
    std::string joined;
    for (const std::string& r : chunk) joined += r;
    out.write(joined);
  }
  out.finish();
}

tool::Registration reg("puzzle-gen", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("puzzle-gen", "Write a reproducible puzzle CSV from the positions of stored games");
  auto db = std::make_shared<std::string>();
  auto rows = std::make_shared<uint64_t>(100000);
  auto seed = std::make_shared<uint64_t>(1);
  auto gzip = std::make_shared<bool>(false);
  auto zstd = std::make_shared<bool>(false);
  cmd->add_option("--db", *db, "Game database whose games give the positions")->required();
  cmd->add_option("--rows", *rows, "number of rows")->capture_default_str();
  cmd->add_option("--seed", *seed, "random seed")->capture_default_str();
  auto* g = cmd->add_flag("--gzip", *gzip, "gzip-compressed output");
  cmd->add_flag("--zstd", *zstd, "zstd-compressed output")->excludes(g);
  cmd->callback([=] {
    run(*db, *rows, *seed, *gzip ? Output::Kind::Gzip : *zstd ? Output::Kind::Zstd : Output::Kind::Plain);
  });
});

}  // namespace
