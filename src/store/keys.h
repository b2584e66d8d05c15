// Public header of store.
// The text keys of the game-list indexes and the start-position test. Every
// key ends in the id as 8 lower-case hex digits so that equal leading parts
// sort by id, and the builders are the only place keys are made: import,
// edit, delete and the checker must produce the same bytes for the same
// header, or rows would be orphaned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/game_meta.h"

namespace store {

// The date as it appears in keys: the date when it starts with an ASCII
// digit, else "0000.00.00".
std::string_view key_date(std::string_view date);

// "<date>|<id>"
std::string date_key(std::string_view date, uint32_t id);
// "<lower-cased name>\0<date>\0<id>", full Unicode lower-casing.
std::string player_key(std::string_view name, std::string_view date, uint32_t id);
// "<rating, 5 digits>\0<id>"
std::string rating_key(uint16_t rating, uint32_t id);
// "<eco as stored>\0<id>"
std::string eco_key(std::string_view eco, uint32_t id);

// The same keys appended to `out`, for callers that build many keys into
// one buffer (the import builds a batch's keys this way).
void append_date_key(std::string& out, std::string_view date, uint32_t id);
void append_player_key(std::string& out, std::string_view name, std::string_view date, uint32_t id);
void append_rating_key(std::string& out, uint16_t rating, uint32_t id);
void append_eco_key(std::string& out, std::string_view eco, uint32_t id);

// The rating a game is listed under: the mean (rounded down) when both are
// known, else the larger one (0 when neither is).
uint16_t game_rating(uint16_t white_elo, uint16_t black_elo);
inline uint16_t game_rating(const core::GameMeta& m) { return game_rating(m.white_elo, m.black_elo); }

// True when the FEN's board field is the start board and White is to move;
// the other fields are not looked at.
bool is_start_fen(std::string_view fen);

}  // namespace store
