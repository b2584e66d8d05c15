#include "rules/zobrist.h"

#include "rules/position.h"

namespace rules::zobrist {
namespace {

// SplitMix64 from a fixed seed; the draw order below is part of the format.
Keys build() {
  uint64_t state = 0x00C0FFEED15EA5E5ULL;
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  Keys k;
  for (auto& v : k.pieces) v = next();
  k.side = next();
  for (auto& v : k.castling) v = next();
  for (auto& v : k.en_passant) v = next();
  return k;
}

}  // namespace

const Keys& keys() {
  static const Keys table = build();
  return table;
}

uint64_t hash(const Chess& pos) {
  const Keys& k = keys();
  const Board& b = pos.board();
  uint64_t h = 0;
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 6; ++r)
      for (Square s : b.pieces_of(static_cast<Color>(c), static_cast<Role>(r))) h ^= k.pieces[c * 384 + r * 64 + s.index];
  if (pos.turn() == Color::Black) h ^= k.side;
  static constexpr Square kCorners[4] = {sq::H1, sq::A1, sq::H8, sq::A8};
  for (int i = 0; i < 4; ++i)
    if (pos.castling_rights().contains(kCorners[i])) h ^= k.castling[i];
  if (const auto ep = pos.ep_square()) h ^= k.en_passant[ep->file()];
  return h;
}

}  // namespace rules::zobrist
