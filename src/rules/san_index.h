// Fast SAN resolution for replay: finds the one legal move a SAN pattern
// names and its index in the ordered legal list (the stored move byte)
// without building that list. Only the pattern's candidate moves are
// generated; the index is the number of legal moves the generator would emit
// before the move, counted group by group with set operations. The answers
// are exactly those of resolving against Chess::legal_moves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "rules/moves.h"
#include "rules/position.h"
#include "rules/san.h"

namespace rules {

// A legal move with its index in the ordered legal list.
struct IndexedMove {
  Move move;
  std::size_t index = 0;
};

// Why a pattern did not name exactly one legal move.
enum class SanMatchError : uint8_t { NoMatch, Ambiguous };

// The one legal move of `pos` that fits `pattern`, with its list index.
base::Result<IndexedMove, SanMatchError> resolve_san_indexed(const Chess& pos, const SanPattern& pattern);

// The legal moves of `pos` that fit `pattern`, in no particular order.
void matching_moves(const Chess& pos, const SanPattern& pattern, MoveList& out);

// The index of legal move `m` in pos.legal_moves(); `m` must be legal there.
std::size_t legal_move_index(const Chess& pos, const Move& m);

}  // namespace rules
