// The 21 tables of a game database file, by name with their key and value
// types. The store records the types with each table, so these definitions
// are part of the file format: a file opened with other types fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/internal/engine_error.h"
#include "zelk/table_definition.h"
#include "zelk/types.h"

namespace store::tables {

using zelk::Bytes;
using zelk::MultimapTableDefinition;
using zelk::TableDefinition;
using zelk::Text;

inline constexpr TableDefinition<Text, uint64_t> kMeta("meta");
inline constexpr TableDefinition<uint32_t, Bytes> kGames("games");
inline constexpr TableDefinition<uint32_t, Bytes> kGameTree("game_tree");
inline constexpr TableDefinition<uint64_t, uint32_t> kHash("hash");
inline constexpr TableDefinition<uint32_t, Bytes> kPositions("positions");
inline constexpr MultimapTableDefinition<uint32_t, uint64_t> kOcc("occ");
inline constexpr MultimapTableDefinition<uint16_t, Bytes> kFeaturesSeg("features_seg");
inline constexpr MultimapTableDefinition<uint64_t, Bytes> kMaterialSeg("material_seg");
inline constexpr TableDefinition<Text, uint32_t> kGameDate("game_date");
inline constexpr TableDefinition<Text, uint32_t> kIdxPlayer("idx_player");
inline constexpr TableDefinition<Text, uint32_t> kIdxRating("idx_rating");
inline constexpr TableDefinition<Text, uint32_t> kIdxEco("idx_eco");
inline constexpr TableDefinition<uint32_t, Bytes> kPuzzles("puzzles");
inline constexpr MultimapTableDefinition<uint64_t, uint64_t> kPuzzleHash("puzzle_hash");
inline constexpr TableDefinition<Text, uint32_t> kPuzzleByRating("puzzle_by_rating");
inline constexpr MultimapTableDefinition<Text, uint32_t> kPuzzleByTheme("puzzle_by_theme");
inline constexpr TableDefinition<Text, uint32_t> kPuzzleThemeCounts("puzzle_theme_counts");
inline constexpr TableDefinition<uint64_t, Bytes> kSacrifices("sacrifices");
inline constexpr TableDefinition<uint64_t, Bytes> kSacTags("sac_tags");
inline constexpr TableDefinition<uint64_t, Bytes> kSacVerdict("sac_verdict");
inline constexpr TableDefinition<uint32_t, Bytes> kOpeningClass("opening_class");

}  // namespace store::tables

namespace store {

// An occurrence (a value of `occ`) is the game id shifted left by 16 bits
// with the position's index in the game's replayed main line (0: the
// position after the first move) in the low 16 bits. Only a game's first
// kIndexedPositions positions are indexed, so no index wraps: a longer game
// is stored whole, and counted as partly indexed (its later positions are
// not found by a position search).
inline constexpr size_t kIndexedPositions = size_t{1} << 16;
constexpr uint64_t occurrence(uint32_t game, size_t index) { return (uint64_t{game} << 16) | (index & 0xFFFF); }

}  // namespace store

namespace store::meta_keys {

inline constexpr std::string_view kNextGameId = "next_game_id";
inline constexpr std::string_view kNextPositionId = "next_position_id";
inline constexpr std::string_view kOccurrences = "occurrences";
inline constexpr std::string_view kNextPuzzleId = "next_puzzle_id";
inline constexpr std::string_view kPuzzleFiltersBuilt = "puzzle_filters_built";
inline constexpr std::string_view kOpeningsClassified = "openings_classified";

}  // namespace store::meta_keys
