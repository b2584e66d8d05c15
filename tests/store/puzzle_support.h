// Shared helpers of the puzzle tests: a small collection in the public CSV
// layout, files written plain, gzip- or zstd-compressed, an import from
// text, the consistency check as an assertion and a dump of every puzzle
// table for comparing two databases.
#pragma once

#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pgn/source.h"
#include "store/db.h"
#include "store/internal/tables.h"
#include "store/puzzle_check.h"
#include "support/db_internals.h"
#include "support/gzip.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store {

// Readable failures of comparisons of statistics.
inline void PrintTo(const PuzzleImportStats& s, std::ostream* os) {
  *os << fmt::format("{{puzzles {}, positions {}, skipped {}, truncated {}, cancelled {}}}", s.puzzles,
                     s.positions_indexed, s.skipped, s.truncated, s.cancelled);
}

}  // namespace store

namespace store::testing {

inline constexpr const char* kPuzzleHeader =
    "PuzzleId,FEN,Moves,Rating,RatingDeviation,Popularity,NbPlays,Themes,GameUrl,OpeningTags";

// Six puzzles as the public collection writes them: the FEN before the
// opponent's move, then that move and the solution up to the solver's last
// move; castling, promotion and en passant each appear once. The third row
// has no opening tags, the fourth only nine fields.
inline const std::vector<std::string> kPuzzleRows = {
    "00sHx,r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR b KQkq - 3 3,g8f6 h5f7,1024,75,95,5210,"
    "mate mateIn1 oneMove opening,https://lichess.org/yyznGmXs/black#5,Kings_Pawn_Game Kings_Pawn_Game_Napoleon_Attack",
    "00sJ9,rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2,f7f6 f3e5 f6e5 d1h5 e8e7 h5e5 e7f7 f1c4,"
    "1340,80,-3,812,advantage attackingF2F7 long opening,https://lichess.org/kVYb3Hxt#3,"
    "Kings_Pawn_Game Kings_Pawn_Game_Damiano_Defense",
    "00sO1,8/8/8/4k3/8/8/4P3/4K3 w - - 0 1,e1d2 e5d4 e2e3 d4e4,1812,91,88,344,crushing endgame long pawnEndgame,"
    "https://lichess.org/1cQjvHbt#81,",
    "00sPq,8/P7/8/8/8/8/k7/4K3 b - - 0 1,a2b2 a7a8q,1500,77,100,97,advantage endgame oneMove promotion,"
    "https://lichess.org/mBYa2l5s#120",
    "00tMf,r3k2r/pppq1ppp/2npbn2/2b1p3/2B1P3/2NPBN2/PPPQ1PPP/R3K2R w KQkq - 4 8,e1g1 e8c8 c4e6 d7e6,1500,74,92,1931,"
    "advantage middlegame short,https://lichess.org/p0zDqO4r#15,",
    "00uEq,rnbqkbnr/ppp1pppp/8/3pP3/8/8/PPPP1PPP/RNBQKBNR b KQkq - 0 2,f7f5 e5f6,2031,85,97,2208,"
    "enPassant opening oneMove,https://lichess.org/Xk7TbUzD#4,Scandinavian_Defense Scandinavian_Defense_Other_variations",
};

// The header and the rows, each line ended by `eol`.
inline std::string puzzle_csv(const std::vector<std::string>& rows = kPuzzleRows, const std::string& eol = "\n",
                              bool header = true) {
  std::string out;
  if (header) out += std::string(kPuzzleHeader) + eol;
  for (const std::string& row : rows) out += row + eol;
  return out;
}

// `n` rows of one legal puzzle with varying ids, ratings and themes.
inline std::vector<std::string> many_rows(size_t n, size_t first = 0) {
  std::vector<std::string> rows;
  rows.reserve(n);
  for (size_t i = first; i < first + n; ++i) {
    rows.push_back(fmt::format("g{:06},8/8/8/4k3/8/8/4P3/4K3 w - - 0 1,e1d2 e5d4,{},80,0,10,{} endgame,"
                               "https://lichess.org/g{:06},",
                               i, 1000 + i % 1000, i % 2 == 0 ? "even" : "odd", i));
  }
  return rows;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

using test_support::gzip;

// One zstd frame holding `text`, with a content checksum as the zstd tool
// writes it.
inline std::string zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), text.data(), text.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A zstd skippable frame with `payload` (magic 0x184D2A5{nibble}).
inline std::string zstd_skippable(uint8_t nibble, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(0x50 | (nibble & 0x0F)));
  out += "\x2A\x4D\x18";
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + payload;
}

inline PuzzleImportStats import_puzzle_text(Db& db, const std::string& text, uint32_t batch = kPuzzleBatchSize,
                                            PuzzleProgress progress = nullptr) {
  pgn::MemorySource source(text);
  auto stats = db.import_puzzles_batched(source, batch, std::move(progress));
  if (!stats) ADD_FAILURE() << stats.error().to_string();
  return stats ? *stats : PuzzleImportStats{};
}

// The puzzle check's verdict, with its problems in the failure message.
inline ::testing::AssertionResult puzzles_consistent(const Db& db) {
  auto report = check_puzzles(db);
  if (!report) return ::testing::AssertionFailure() << report.error().to_string();
  if (report->clean()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& p : report->problems) failure << p << "\n";
  return failure;
}

// Every row of the puzzle tables and the puzzle counters, one text each.
inline std::vector<std::string> puzzle_tables(const Db& db) {
  std::vector<std::string> out;
  auto txn = store::DbInternals::store(db).begin_read().value();
  auto meta = txn.open_table(tables::kMeta).value();
  for (std::string_view key : {meta_keys::kNextPuzzleId, meta_keys::kPuzzleFiltersBuilt}) {
    auto v = meta.get(key).value();
    out.push_back(fmt::format("meta {} {}", key, v ? std::to_string(v->value().value()) : "-"));
  }
  {
    auto range = txn.open_table(tables::kPuzzles).value().iter().value();
    while (auto item = range.next().value()) {
      auto bytes = item->second.value().value();
      out.push_back(fmt::format("puzzles {} {:02x}", item->first.value().value(), fmt::join(bytes, "")));
    }
  }
  {
    auto range = txn.open_table(tables::kPuzzleByRating).value().iter().value();
    while (auto item = range.next().value()) {
      out.push_back(fmt::format("rating {:?} {}", item->first.value().value(), item->second.value().value()));
    }
  }
  {
    auto range = txn.open_table(tables::kPuzzleThemeCounts).value().iter().value();
    while (auto item = range.next().value()) {
      out.push_back(fmt::format("count {} {}", item->first.value().value(), item->second.value().value()));
    }
  }
  {
    auto range = txn.open_multimap_table(tables::kPuzzleByTheme).value().range(zelk::RangeBounds::all()).value();
    while (auto item = range.next().value()) {
      auto values = item->second.values().value();
      while (auto v = values.next_decoded().value()) out.push_back(fmt::format("theme {} {}", item->first.value().value(), *v));
    }
  }
  {
    auto range = txn.open_multimap_table(tables::kPuzzleHash).value().range(zelk::RangeBounds::all()).value();
    while (auto item = range.next().value()) {
      auto values = item->second.values().value();
      while (auto v = values.next_decoded().value()) out.push_back(fmt::format("hash {:016x} {}", item->first.value().value(), *v));
    }
  }
  return out;
}

// The `puzzle_hash` values stored under a position's key.
inline std::vector<uint64_t> hash_values(const Db& db, uint64_t key) {
  auto txn = store::DbInternals::store(db).begin_read().value();
  auto values = txn.open_multimap_table(tables::kPuzzleHash).value().get(key).value();
  std::vector<uint64_t> out;
  while (auto v = values.next_decoded().value()) out.push_back(*v);
  return out;
}

}  // namespace store::testing
