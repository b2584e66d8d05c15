// Helpers shared by the rules tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rules/fen.h"
#include "rules/position.h"
#include "rules/uci.h"

namespace rules::testing {

// Unreadable text records a test failure and yields the start position, so the calling test runs
// on.
inline Chess from_fen(std::string_view fen) {
  auto pos = parse_fen(fen);
  EXPECT_TRUE(pos.has_value()) << fen << ": " << (pos ? "" : pos.error().text());
  return pos.value_or(Chess());
}

inline std::string uci(const Move& m) { return UciMove::from_move(m).to_string(); }

inline std::vector<std::string> uci_list(const MoveList& moves) {
  std::vector<std::string> out;
  for (const Move& m : moves) out.push_back(uci(m));
  return out;
}

// The name must be a valid square such as "e4", because the result is dereferenced unchecked.
inline Square sq(std::string_view name) { return *Square::from_str(name); }

}  // namespace rules::testing
