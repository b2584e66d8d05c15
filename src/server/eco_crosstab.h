// The cross-table of ECO codes written in the games' headers against the
// opening names that the built-in catalogue gives their moves: per code, how
// many games the catalogue puts under each name. It shows where a
// database's ECO tags and the catalogue disagree.
//
// Thread contract: one read transaction per call; any thread, any time,
// also while an import writes (the walk sees one commit).
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/error.h"

namespace store {
class Db;
}

namespace server {

// Games counted when the caller gives no limit (or 0).
inline constexpr uint64_t kCrosstabDefaultLimit = 50000;

// The name of games whose moves reach no catalogue position.
inline constexpr std::string_view kUnrecognisedOpening = "(lichess: niet herkend)";

// Walks the games in ascending id and counts those whose trimmed,
// upper-cased ECO tag is not empty and begins with the trimmed, upper-cased
// `prefix` (every code for an empty one), until `limit` games are counted.
// Answer: {"eco": the prefix used, "limit": the limit used, "rows": [{"code",
// "namen": [{"count", "naam"}] highest count first (equal counts by name),
// "totaal"}] by code, "scanned": games counted}. Fails with the store's
// message when a record cannot be read.
store::Result<nlohmann::json> eco_name_crosstab(const store::Db& db, std::string_view prefix, uint64_t limit);

}  // namespace server
