// Every game of a PGN text as this module's reader builds it, for tests;
// a read failure fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "pgn/game_reader.h"

namespace pgn::testing {

inline std::vector<ParsedGame> read_all(std::string_view text) {
  MemorySource src(text);
  GameReader reader(src);
  std::vector<ParsedGame> games;
  for (;;) {
    auto g = reader.next_game();
    EXPECT_TRUE(g.has_value());
    if (!g || !*g) break;
    games.push_back(std::move(**g));
  }
  return games;
}

}  // namespace pgn::testing
