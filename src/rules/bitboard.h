// Bitboard: a set of squares in one 64-bit word, bit i standing for square i.
// Every walk over a set goes from the lowest square to the highest, the order
// that the stored move lists and piece lists depend on.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "rules/types.h"

namespace rules {

struct Bitboard {
  uint64_t bits = 0;

  constexpr Bitboard() = default;
  constexpr explicit Bitboard(uint64_t b) : bits(b) {}
  static constexpr Bitboard from_square(Square s) { return Bitboard(uint64_t{1} << s.index); }

  constexpr explicit operator uint64_t() const { return bits; }
  constexpr bool any() const { return bits != 0; }
  constexpr bool empty() const { return bits == 0; }
  constexpr int count() const { return std::popcount(bits); }
  constexpr bool contains(Square s) const { return (bits >> s.index) & 1; }
  constexpr bool more_than_one() const { return (bits & (bits - 1)) != 0; }

  // Lowest and highest member; the set must not be empty.
  constexpr Square first() const { return Square(std::countr_zero(bits)); }
  constexpr Square last() const { return Square(63 - std::countl_zero(bits)); }

  constexpr void add(Square s) { bits |= uint64_t{1} << s.index; }
  constexpr void remove(Square s) { bits &= ~(uint64_t{1} << s.index); }
  constexpr Bitboard with(Square s) const { return Bitboard(bits | (uint64_t{1} << s.index)); }
  constexpr Bitboard without(Square s) const { return Bitboard(bits & ~(uint64_t{1} << s.index)); }

  constexpr Bitboard operator|(Bitboard o) const { return Bitboard(bits | o.bits); }
  constexpr Bitboard operator&(Bitboard o) const { return Bitboard(bits & o.bits); }
  constexpr Bitboard operator^(Bitboard o) const { return Bitboard(bits ^ o.bits); }
  constexpr Bitboard operator~() const { return Bitboard(~bits); }
  constexpr Bitboard& operator|=(Bitboard o) { bits |= o.bits; return *this; }
  constexpr Bitboard& operator&=(Bitboard o) { bits &= o.bits; return *this; }
  constexpr Bitboard& operator^=(Bitboard o) { bits ^= o.bits; return *this; }
  friend constexpr bool operator==(Bitboard, Bitboard) = default;

  // Ascending walk over the members.
  struct Iterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = Square;
    using difference_type = std::ptrdiff_t;
    using pointer = const Square*;
    using reference = Square;

    uint64_t rest;
    constexpr Square operator*() const { return Square(std::countr_zero(rest)); }
    constexpr Iterator& operator++() { rest &= rest - 1; return *this; }
    constexpr Iterator operator++(int) { Iterator old = *this; rest &= rest - 1; return old; }
    constexpr bool operator!=(const Iterator& o) const { return rest != o.rest; }
    constexpr bool operator==(const Iterator& o) const { return rest == o.rest; }
  };
  constexpr Iterator begin() const { return {bits}; }
  constexpr Iterator end() const { return {0}; }
};

}  // namespace rules
