// Public header of store.
// The opening explorer: for one position, how often each legal move was
// played from it in the stored games, how those games ended and how strong
// their players were. Stored games hold each move as its index in the
// position's legal-move list, so counting reads the next move byte of each
// game through the position and never parses move text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/error.h"
#include "store/games_query.h"

namespace store {

// One explorer row: a move with its statistics.
struct MoveStat {
  std::string uci;
  std::string san;
  std::string fen;  // after the move
  uint32_t count = 0;
  uint32_t white = 0;  // results "1-0"
  uint32_t draw = 0;   // results "1/2-1/2"
  uint32_t black = 0;  // results "0-1"
  uint16_t avg_rating = 0;        // of the mean rating, games with both rated
  uint16_t avg_white_rating = 0;  // games where White is rated
  uint16_t avg_black_rating = 0;  // games where Black is rated

  bool operator==(const MoveStat&) const = default;
};

// The rows of every move played at least once from `fen`, most played
// first (equal counts in legal-move order). The start position, which the
// position index does not hold, is answered from every stored game's first
// move. `filter`, when given, keeps only the games whose id it holds.
Result<std::vector<MoveStat>> explore_filtered(const Db& db, std::string_view fen, const GameIdSet* filter);
Result<std::vector<MoveStat>> explore(const Db& db, std::string_view fen);
// Only games where `player` (compared byte for byte, ASCII letters folded)
// had White (`as_white`) or Black.
Result<std::vector<MoveStat>> explore_as(const Db& db, std::string_view fen, std::string_view player, bool as_white);

}  // namespace store
