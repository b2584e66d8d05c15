// Stateless services on positions given as FEN text and games given as
// move-index bytes. None of them fails loudly: a bad FEN, index or move
// gives an error text, a shorter list or an absent result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace core {

// One legal move: its UCI text, SAN text and the FEN after it.
struct MoveEntry {
  std::string uci;
  std::string san;
  std::string fen;
  friend bool operator==(const MoveEntry&, const MoveEntry&) = default;
};

// Every legal move in generation order, or "invalid FEN/EPD: <debug>".
base::Result<std::vector<MoveEntry>, std::string> legal_moves_from_fen(std::string_view fen);

// (SAN, FEN after the ply) for every ply of a stored game that can be played.
std::vector<std::pair<std::string, std::string>> game_line(std::span<const uint8_t> bytes);

// The FEN after each requested ply (counted from 1), in request order.
std::vector<std::optional<std::string>> fens_after_plies(std::span<const uint8_t> bytes,
                                                         std::span<const uint64_t> plies);

// The FENs after two consecutive plies given as move indexes.
std::optional<std::pair<std::string, std::string>> play_two_from_fen(std::string_view fen, uint8_t first,
                                                                     uint8_t second);

// (SAN, FEN after) of a UCI move; a missing promotion piece means a queen.
std::optional<std::pair<std::string, std::string>> apply_uci(std::string_view fen, std::string_view uci);

// (over, result) where result is "1-0", "0-1" or "1/2-1/2" when over.
std::pair<bool, std::optional<std::string>> game_status(std::string_view fen);

// FEN at the end of a principal variation, extended by the cheapest
// recaptures (at most six) on the last capture square.
std::string apply_pv_fen(std::string_view fen, std::span<const std::string> pv);

// The playable prefix of a principal variation in SAN.
std::vector<std::string> uci_pv_to_san(std::string_view fen, std::span<const std::string> pv);

// Whether the variation returns to a position it passed (or started from).
bool pv_has_repetition(std::string_view fen, std::span<const std::string> pv);

}  // namespace core
