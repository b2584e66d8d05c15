// Helpers shared by the evaluator tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "eval/board_view.h"
#include "eval/score.h"
#include "rules/fen.h"

namespace eval {

// These printers stand in the namespace of their types, where argument-dependent lookup lets
// GoogleTest find them for failure messages.
inline std::ostream& operator<<(std::ostream& os, MidEnd v) { return os << "(" << v.mid << ", " << v.end << ")"; }
inline std::ostream& operator<<(std::ostream& os, const TermScore& t) {
  return os << "(" << t.mid << ", " << t.end << ", " << t.blended << ")";
}

namespace testing_util {

// EXPECT, since ASSERT cannot be used in a function that returns a value; an unreadable FEN fails
// the test but still yields a default position.
inline rules::Chess chess(std::string_view fen) {
  auto pos = rules::parse_fen(fen);
  EXPECT_TRUE(pos.has_value()) << fen;
  return pos.value_or(rules::Chess());
}

inline BoardView view(std::string_view fen) { return view_of(chess(fen)); }

}  // namespace testing_util
}  // namespace eval
