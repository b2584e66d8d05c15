// The game read from a score sheet: every ply fitted to a legal move or
// marked for the user's review, with its PGN text. The replay follows the
// order of the plies and always starts from the standard initial position;
// the plies' move numbers and sides are labels only. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recognize/fitting.h"
#include "recognize/records.h"
#include "rules/moves.h"

namespace recognize::scoresheet {

// PGN tag values. A missing result is worked out from the moves.
struct Headers {
  std::string event = "?";
  std::string site = "?";
  std::string date = "????.??.??";
  std::string round = "?";
  std::string white = "?";
  std::string black = "?";
  std::optional<std::string> result;
};

// One ply: the cell's labels and the fields of its fitting.
struct GamePly {
  uint32_t move_number = 0;
  Side side = Side::White;
  std::optional<std::string> read;
  std::optional<std::string> san;
  core::PlyStatus status;
  std::optional<rules::Move> mv;
};

struct Game {
  Headers headers;
  std::vector<GamePly> plies;

  // The cells fitted with the Dutch piece letters (which also understand
  // the English capitals B, N, Q and R), as both score-sheet commands do.
  static Game from_readings(const std::vector<CellReading>& cells, Headers headers);
  static Game from_readings_with(const std::vector<CellReading>& cells, Headers headers, Notation notation);

  // False without plies; otherwise whether every ply is legal.
  bool is_all_legal() const;
  // The plies the user must look at (every status but legal), in order.
  std::vector<const GamePly*> review() const;
  std::size_t review_count() const;
  // The moves of the leading plies, up to the first ply without a move.
  std::vector<rules::Move> moves() const;
  // Seven tag lines, an empty line, the movetext and the result. Text the
  // server or the user wrote is kept from breaking the PGN structure:
  // control characters become spaces and braces are dropped from moves and
  // comments.
  std::string to_pgn() const;
  // "1-0", "0-1", "1/2-1/2" or "*": the header's, else the outcome of the
  // position after moves() (checkmate or stalemate only).
  std::string result() const;
};

}  // namespace recognize::scoresheet
