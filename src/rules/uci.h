// UCI move notation ("e2e4", "e7e8q", castling as the king's move "e1g1").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rules/moves.h"
#include "rules/position.h"
#include "rules/types.h"

namespace rules {

struct UciMove {
  Square from;
  Square to;
  std::optional<Role> promotion;

  // Reads a trimmed text; the error is the trimmed text.
  static base::Result<UciMove, std::string> from_str(std::string_view text);
  // The UCI form of a move (promotion for Normal moves only).
  static UciMove from_move(const Move& m);

  std::string to_string() const;
  // The first legal move with the same squares and promotion; the error is
  // the UCI text.
  base::Result<Move, std::string> to_move(const Chess& pos) const;

  friend bool operator==(const UciMove&, const UciMove&) = default;
};

}  // namespace rules
