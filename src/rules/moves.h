// Move: one move of standard chess in one of three kinds, and MoveList, the
// ordered list the generator fills. The position of a move in that list is
// what stored games record, so lists are never reordered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "rules/types.h"

namespace rules {

enum class MoveKind : uint8_t { Normal, EnPassant, Castle };

// A move. For Castle, from/to are the king's squares and rook_from/rook_to
// the rook's. Two moves are equal when kind and all fields of that kind are
// equal.
struct alignas(8) Move {
  MoveKind kind = MoveKind::Normal;
  Square from;
  Square to;
  std::optional<Role> promotion;  // Normal only
  Square rook_from;               // Castle only
  Square rook_to;                 // Castle only

  static constexpr Move normal(Square from, Square to, std::optional<Role> promotion = std::nullopt) {
    Move m;
    m.kind = MoveKind::Normal;
    m.from = from;
    m.to = to;
    m.promotion = promotion;
    return m;
  }
  static constexpr Move en_passant(Square from, Square to) {
    Move m;
    m.kind = MoveKind::EnPassant;
    m.from = from;
    m.to = to;
    return m;
  }
  static constexpr Move castle(Square king_from, Square king_to, Square rook_from, Square rook_to) {
    Move m;
    m.kind = MoveKind::Castle;
    m.from = king_from;
    m.to = king_to;
    m.rook_from = rook_from;
    m.rook_to = rook_to;
    return m;
  }

  constexpr bool is_normal() const { return kind == MoveKind::Normal; }
  constexpr bool is_en_passant() const { return kind == MoveKind::EnPassant; }
  constexpr bool is_castle() const { return kind == MoveKind::Castle; }
  constexpr Square king_from() const { return from; }
  constexpr Square king_to() const { return to; }

  friend constexpr bool operator==(const Move& a, const Move& b) {
    if (a.kind != b.kind || a.from != b.from || a.to != b.to) return false;
    switch (a.kind) {
      case MoveKind::Normal: return a.promotion == b.promotion;
      case MoveKind::EnPassant: return true;
      case MoveKind::Castle: return a.rook_from == b.rook_from && a.rook_to == b.rook_to;
    }
    return false;
  }
};

// An ordered list of moves. Holds 256 moves inline (more than any position
// reachable in a game has) and moves to the heap only for contrived set-up
// positions with more, so a FEN full of queens cannot overflow it.
class MoveList {
 public:
  MoveList() = default;
  MoveList(const MoveList& o) { *this = o; }
  MoveList& operator=(const MoveList& o);

  void push_back(const Move& m) {
    if (size_ == capacity_) [[unlikely]] grow();
    data_[size_++] = m;
  }
  // Appends a move built in place (the generator's hot path: building a
  // Move elsewhere and copying it costs a store-forwarding stall per move).
  void push_normal(Square from, Square to, std::optional<Role> promotion = std::nullopt) {
    if (size_ == capacity_) [[unlikely]] grow();
    Move& m = data_[size_++];
    m.kind = MoveKind::Normal;
    m.from = from;
    m.to = to;
    m.promotion = promotion;
    m.rook_from = Square();
    m.rook_to = Square();
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Move& operator[](std::size_t i) const { return data_[i]; }
  Move& operator[](std::size_t i) { return data_[i]; }
  const Move* begin() const { return data_; }
  const Move* end() const { return data_ + size_; }
  Move* begin() { return data_; }
  Move* end() { return data_ + size_; }

  // Index of the first equal move, none when absent.
  std::optional<std::size_t> index_of(const Move& m) const;
  bool contains(const Move& m) const { return index_of(m).has_value(); }

 private:
  static constexpr std::size_t kInline = 256;
  void grow();

  // Left uninitialised: a list is made for every generation, and filling
  // 256 unused slots would cost more than generating the moves.
  union Slots {
    Slots() {}
    Move moves[kInline];
  };
  Slots inline_;
  std::unique_ptr<Move[]> heap_;
  Move* data_ = inline_.moves;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

}  // namespace rules
