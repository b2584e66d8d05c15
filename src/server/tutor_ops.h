// The tutor's server side: the user's structure and tabiya folders read and
// written, merged with the built-in catalogue, and the analyses over the
// stored games and the built-in tabiyas that the tutor routes answer with.
//
// The user's folders are read anew on every call, so a file saved, changed
// or removed, by a route or by hand, counts from the next request on. The
// database manager (`dbs`) is locked only to look a folder or the active
// database up, never while files or games are read.
//
// Thread contract: every operation may run on any number of runtime workers
// at once; none keeps state. Writes into a folder are not serialised: two
// saves of one id both write whole files and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/db_manager.h"
#include "tutor/catalogus.h"

namespace server {

struct AppState;

// Folder listing -----------------------------------------------------------

// The folder's entries whose name has exactly the extension "toml" (not
// "TOML", not a name that is only ".toml"), sorted; empty for a folder that
// cannot be listed.
std::vector<std::filesystem::path> user_toml_paths(const std::filesystem::path& folder);

// (file name, text) of each listed file that reads as UTF-8, in order.
std::vector<std::pair<std::string, std::string>> tutor_user_files(const std::filesystem::path& folder);

// Each listed file that reads as a TOML document, as a JSON object with
// "bestand" (its file name) and "bron" "eigen" put in.
std::vector<nlohmann::json> tabiya_user_entries(const std::filesystem::path& folder);

// The id rule of user file names: non-empty, only a-z, 0-9, "-", "_".
bool tutor_geldige_id(std::string_view id);

// Writes `<id>.toml` in `folder` (created with its parents) through a synced
// hidden temporary file renamed over it, so a failed or interrupted write
// leaves the old file whole. Fails with the system's message.
Result<std::filesystem::path> write_user_file(const std::filesystem::path& folder, std::string_view id,
                                              std::string_view text);

// Structures ---------------------------------------------------------------

// The user's entries in file-name order, then the built-in ones; the first
// text with an id wins, also when its skeleton does not compile.
tutor::Catalogus tutor_catalogus(AppState& state);

nlohmann::json tutor_list(AppState& state);
Result<nlohmann::json> tutor_get(AppState& state, std::string_view id);
nlohmann::json tutor_validate(std::string_view text);
Result<nlohmann::json> tutor_save(AppState& state, std::string_view text, const std::optional<std::string>& vorige_id);
Result<nlohmann::json> tutor_delete(AppState& state, std::string_view id);
Result<nlohmann::json> tutor_classify(AppState& state, std::string_view fen);

// Tabiyas ------------------------------------------------------------------

// The position key: the FEN's first four fields.
std::string tabiya_norm_fen(std::string_view fen);
// The built-in tabiyas at the position less those a user file overrides by
// id, then the user's own at the position.
std::vector<nlohmann::json> tabiya_match_all(AppState& state, std::string_view fen);
// The built-in files less overridden tabiyas (emptied files dropped), then
// the user's own as the group "(eigen)" when there are any.
nlohmann::json tabiyas_json(AppState& state);
Result<nlohmann::json> tabiya_fen_from_zetten(std::string_view zetten);
Result<nlohmann::json> tabiya_save(AppState& state, std::string_view text);
Result<nlohmann::json> tabiya_delete(AppState& state, std::string_view id);

// Analyses -----------------------------------------------------------------

struct CoverageParams {
  std::string eco = "A";  // prefix filter, trimmed and upper-cased here; "" for every game
  uint64_t limit = 0;     // counted games; 0 means 20000
  uint64_t van = 1;       // first sampled ply
  uint64_t tot = 40;      // last sampled ply
  uint64_t stap = 1;      // 0 counts as 1
};
inline constexpr uint64_t kCoverageDefaultLimit = 20000;

// Per ECO code of the active database's games: how many reach the entry's
// skeleton in the window and how many of those pass a known tabiya.
Result<nlohmann::json> tutor_structure_coverage(AppState& state, std::string_view toml, CoverageParams params);

// The built-in tabiyas whose move lists reach the entry's skeleton within
// `max_ply` plies (clamped to 1..80), by first matching ply.
Result<nlohmann::json> tutor_tabiyas_for_structure(std::string_view toml, uint64_t max_ply);

}  // namespace server
