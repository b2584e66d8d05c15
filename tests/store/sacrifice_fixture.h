// Games with known offers for the sacrifice finder's tests, and direct
// access to the three sacrifice tables for records a scan would not write
// (a candidate of a deleted game, one with evaluations).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "query_fixture.h"
#include "store/internal/sacrifice_scan.h"
#include "store/internal/tables.h"
#include "store/sacrifice_records.h"
#include "zelk/zelk.h"

namespace store::testing {

// Ids in import order. Plies count from 1 (White's first move); the offer
// is the ply named, the reply takes the piece on the next ply.
enum OfferGame : uint32_t {
  kGreekGift = 0,  // 7. Bxh7+ Kxh7 (ply 13): a bishop for a pawn, -230
  kExchange = 1,   // 12...Rxc3 13. bxc3 (ply 24): a rook for a knight, Black -180
  kLegal = 2,      // 5. Nxe5 Bxd1 (ply 9): the queen, -700, then mate
  kEnPassant = 3,  // 2...d5 3. exd6 (ply 4): a pawn taken en passant, Black -100
  kHungKnight = 4, // 3. Ng5 Qxg5 (ply 5): a knight for nothing, -320
  kWorked = 5,     // 11. Ng5 hxg5 (ply 21): a knight for nothing, -320
};

inline std::vector<GameSpec> offer_games() {
  return {
      {.white = "Greco", .black = "NN", .eco = "C11", .opening = "French", .white_elo = 2400, .black_elo = 2100,
       .moves = "1. e4 e6 2. d4 d5 3. Nc3 Nf6 4. e5 Nfd7 5. Bd3 Be7 6. Nf3 O-O 7. Bxh7+ Kxh7 8. Ng5+ Kg8 "
                "9. Qh5 Re8"},
      {.white = "Karpov", .black = "Kasparov", .eco = "B92", .opening = "Sicilian", .white_elo = 2700,
       .black_elo = 2800,
       .moves = "1. e4 c5 2. Nf3 d6 3. d4 cxd4 4. Nxd4 Nf6 5. Nc3 a6 6. Be2 e5 7. Nb3 Be7 8. O-O O-O 9. Be3 Be6 "
                "10. Qd2 Nbd7 11. a4 Rc8 12. a5 Rxc3 13. bxc3 Qc7 14. Bd3"},
      {.white = "Legall", .black = "Saint Brie", .white_elo = 1900, .black_elo = 0,
       .moves = "1. e4 e5 2. Nf3 d6 3. Bc4 Bg4 4. Nc3 g6 5. Nxe5 Bxd1 6. Bxf7+ Ke7 7. Nd5#"},
      {.white = "Wit", .black = "Zwart", .white_elo = 1500, .black_elo = 1600,
       .moves = "1. e4 a6 2. e5 d5 3. exd6 Nf6 4. Nf3 Nc6 5. Bc4"},
      {.white = "Beginner", .black = "Tutor", .white_elo = 1000, .black_elo = 2000,
       .moves = "1. e4 e6 2. Nf3 Qf6 3. Ng5 Qxg5 4. d4 Qg6 5. Nc3 Bb4"},
      {.white = "Offer", .black = "Taker", .white_elo = 2200, .black_elo = 2250,
       .moves = "1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5 4. c3 Nf6 5. d3 d6 6. O-O O-O 7. Re1 a6 8. a4 h6 9. h3 Re8 "
                "10. Nbd2 Be6 11. Ng5 hxg5 12. a5 Qd7 13. b3 Rad8"},
  };
}

// Every stored candidate in key order.
inline std::vector<SacrificeHit> stored_candidates(const zelk::Database& store) {
  std::vector<SacrificeHit> out;
  auto txn = store.begin_read();
  EXPECT_TRUE(txn);
  if (!txn) return out;
  auto table = txn->open_table(tables::kSacrifices);
  EXPECT_TRUE(table);
  if (!table) return out;
  auto range = table->iter();
  EXPECT_TRUE(range);
  while (true) {
    auto row = range->next();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    auto key = (*row)->first.value();
    auto hit = decode_sacrifice_hit(*(*row)->second.value());
    EXPECT_TRUE(hit);
    if (!hit) break;
    EXPECT_EQ(*key, sacrifice_key(hit->game_id, hit->ply));
    out.push_back(*hit);
  }
  return out;
}

// (game, ply) of each stored candidate, in key order.
inline std::vector<std::pair<uint32_t, uint16_t>> stored_keys(const zelk::Database& store) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  for (const auto& h : stored_candidates(store)) out.emplace_back(h.game_id, h.ply);
  return out;
}

// Writes raw bytes under a key of one of the tables, in a commit of its own.
inline void put_raw(const zelk::Database& store, zelk::TableDefinition<uint64_t, zelk::Bytes> table, uint64_t key,
                    const std::vector<uint8_t>& bytes) {
  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  {
    auto t = txn->open_table(table);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->insert(key, zelk::ByteView(bytes)));
  }
  ASSERT_TRUE(txn->commit());
}

inline void put_hit(const zelk::Database& store, const SacrificeHit& hit) {
  put_raw(store, tables::kSacrifices, sacrifice_key(hit.game_id, hit.ply), encode_sacrifice_hit(hit));
}

// A scan that must succeed; its count.
inline uint64_t scan(Db& db, const SacScanConfig& config, const SacScanProgress& progress = nullptr) {
  auto n = scan_sacrifice_candidates(db, config, progress);
  EXPECT_TRUE(n) << n.error().to_string();
  return n ? *n : 0;
}

inline SacScanConfig general(int32_t floor) {
  SacScanConfig c;
  c.thresholds.value = SacThresholds::General{floor};
  return c;
}

inline SacScanConfig per_piece() {
  SacScanConfig c;
  c.thresholds.value = SacThresholds::PerPiece{};
  return c;
}

}  // namespace store::testing
