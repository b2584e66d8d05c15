// The header of a game as read from its PGN tags and stored at the front of
// the game record: nine texts and two ratings. Missing tags are empty texts
// and ratings 0, never absent values.
#pragma once

#include <cstdint>
#include <string>

namespace core {

struct GameMeta {
  std::string white;
  std::string black;
  std::string event;
  std::string site;
  std::string date;
  std::string round;
  std::string result;
  std::string eco;
  std::string opening;
  uint16_t white_elo = 0;
  uint16_t black_elo = 0;

  bool operator==(const GameMeta&) const = default;
};

}  // namespace core
