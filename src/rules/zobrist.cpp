/*
 * Builds the key table once and hashes positions by XOR, either from scratch or from the previous
 * key. XOR undoes itself, so hash_after removes a feature and adds one with the same operation.
 * Both functions must use the same keys for the same features, or their results drift apart.
 */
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
  // The draws go pieces, side, castling, en passant, which is not the order of the fields in Keys.
  // Swapping two loops would change the keys.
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
  // The order must match the castling keys and the copy in hash_after.
  static constexpr Square kCorners[4] = {sq::H1, sq::A1, sq::H8, sq::A8};
  for (int i = 0; i < 4; ++i)
    if (pos.castling_rights().contains(kCorners[i])) h ^= k.castling[i];
  if (const auto ep = pos.ep_square()) h ^= k.en_passant[ep->file()];
  return h;
}

uint64_t hash_after(uint64_t key, const Chess& before, const Move& m, const Chess& after) {
  const Keys& k = keys();
  const Board& b = before.board();
  const Color us = before.turn(), them = other(us);
  // Square code (1 + colour * 6 + role) to the start of its piece keys.
  auto piece_keys = [&](uint8_t code) { return k.pieces.data() + ((code - 1) / 6) * 384 + ((code - 1) % 6) * 64; };
  uint64_t h = key ^ k.side;
  switch (m.kind) {
    case MoveKind::Normal: {
      // Codes are read from the board before the move, and 0 is an empty square. Code 8 gives
      // colour 7 / 6 = 1 and role 7 % 6 = 1, a black knight.
      const uint8_t code = b.code_at(m.from);
      const Role role = static_cast<Role>((code - 1) % 6);
      h ^= piece_keys(code)[m.from.index] ^ k.piece(us, m.promotion.value_or(role), m.to);
      if (const uint8_t captured = b.code_at(m.to)) h ^= piece_keys(captured)[m.to.index];
      break;
    }
    case MoveKind::EnPassant:
      // The captured pawn is on the mover's rank and the target's file: for e5 to d6 that is 4 * 8
      // + 3 = 35, d5.
      h ^= k.piece(us, Role::Pawn, m.from) ^ k.piece(us, Role::Pawn, m.to) ^
           k.piece(them, Role::Pawn, Square(m.from.rank() * 8 + m.to.file()));
      break;
    case MoveKind::Castle:
      h ^= k.piece(us, Role::King, m.from) ^ k.piece(us, Role::King, m.to) ^ k.piece(us, Role::Rook, m.rook_from) ^
           k.piece(us, Role::Rook, m.rook_to);
      break;
  }
  static constexpr Square kCorners[4] = {sq::H1, sq::A1, sq::H8, sq::A8};
  // Holds just the rights that differ, so unchanged ones keep their keys in the hash.
  const Bitboard changed = before.castling_rights() ^ after.castling_rights();
  for (int i = 0; i < 4; ++i)
    if (changed.contains(kCorners[i])) h ^= k.castling[i];
  // The old file's key goes out and the new one comes in, each only if its position has an
  // en-passant square.
  if (const auto ep = before.ep_square()) h ^= k.en_passant[ep->file()];
  if (const auto ep = after.ep_square()) h ^= k.en_passant[ep->file()];
  return h;
}

}  // namespace rules::zobrist
