// A stored puzzle: its source id, start FEN, solution moves (UCI), rating
// figures and tags, kept in the puzzle tables of the database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

struct PuzzleMeta {
  std::string source_id;
  std::string fen;
  std::vector<std::string> moves;
  uint16_t rating = 0;
  uint16_t rating_deviation = 0;
  int16_t popularity = 0;
  uint32_t nb_plays = 0;
  std::vector<std::string> themes;
  std::string game_url;
  std::vector<std::string> opening_tags;

  bool operator==(const PuzzleMeta&) const = default;
};

}  // namespace core
