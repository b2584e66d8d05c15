// The ECO and opening-name cross-table.
#include "server/eco_crosstab.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "openings/catalog.h"
#include "store/db.h"

namespace server {

using nlohmann::json;

namespace {

// Trimmed and upper-cased; text that is not UTF-8 is read lossily first.
std::string normalised_code(std::string_view text) {
  // The lossy copy is a temporary, alive until the end of this statement, which covers the trimmed
  // view that the upper-casing reads from it.
  if (!base::is_valid_utf8(text)) return base::to_upper(base::trim(base::utf8_lossy(text)));
  return base::to_upper(base::trim(text));
}

}  // namespace

store::Result<json> eco_name_crosstab(const store::Db& db, std::string_view prefix, uint64_t limit) {
  // The prefix goes through the same normalisation as the tags, so " b9" finds a game tagged
  // "B90". An empty prefix matches every code.
  const std::string eco = normalised_code(prefix);
  if (limit == 0) limit = kCrosstabDefaultLimit;

  // Ordered by the UTF-8 bytes of code, then of name.
  std::map<std::string, std::map<std::string, uint32_t>> table;
  uint32_t scanned = 0;
  TRY_VOID(db.for_each_game([&](uint32_t, const core::GameMeta& meta, std::span<const uint8_t> moves)
                                -> store::Result<bool> {
    // Tested before the game is looked at, so the walk ends at the first game after the limit is
    // reached. Games skipped below return true without counting, so they don't use up the limit.
    if (scanned >= limit) return false;
    std::string code = normalised_code(meta.eco);
    if (code.empty() || !code.starts_with(eco)) return true;
    ++scanned;
    auto opening = openings::classify(moves);
    ++table[std::move(code)][opening ? opening->name : std::string(kUnrecognisedOpening)];
    return true;
  }));

  json rows = json::array();
  for (auto& [code, names] : table) {
    std::vector<std::pair<std::string, uint32_t>> sorted(names.begin(), names.end());
    // The names arrive in byte order from the map, and a stable sort keeps that order among equal
    // counts: A 2, B 5, C 2 becomes B, A, C.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    uint32_t total = 0;
    json namen = json::array();
    for (auto& [name, count] : sorted) {
      total += count;
      namen.push_back(json{{"naam", std::move(name)}, {"count", count}});
    }
    rows.push_back(json{{"code", code}, {"namen", std::move(namen)}, {"totaal", total}});
  }
  return json{{"rows", std::move(rows)}, {"scanned", scanned}, {"eco", eco}, {"limit", limit}};
}

}  // namespace server
