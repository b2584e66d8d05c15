// The user's engine list (the file engines.json), the engine state that the
// shared application state keeps behind its asynchronous lock, and the
// detection of Stockfish and Leela (lc0) installed on the system.
//
// engines.json is a JSON array of entries {"name", "path", "options": [{"name",
// "value"}]}, written pretty-printed with two spaces and no final line feed.
// Reading is strict: one bad entry, a repeated known key or trailing text
// makes the whole file unreadable, which reads as the empty list. Because
// the next save would then replace a file the user may still want, a save
// first keeps such a file's bytes as engines.json.bak (one copy, the latest),
// and every save goes through a temporary file that is synced and renamed
// over the list, so a crash leaves the old list or the new one, never half.
//
// Thread contract: the functions here are plain blocking calls without
// shared state of their own; EngineState is guarded by its owner's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "engine/timeouts.h"

namespace engine {

class Engine;

struct EngineOption {
  std::string name;
  std::string value;  // a blank value is not sent to the engine
  friend bool operator==(const EngineOption&, const EngineOption&) = default;
};

struct EngineConfig {
  std::string name;  // display name; the key by which entries are chosen
  std::string path;  // the executable, absolute or as the user gave it
  std::vector<EngineOption> options;
  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

// The running engine and the entry name it was started under.
struct ActiveEngine {
  std::string name;
  std::shared_ptr<Engine> engine;
};

// The engine list in memory, the file it is saved to, and the one active
// engine. The application state holds it behind an asynchronous lock
// (runtime::AsyncMutex<EngineState>).
struct EngineState {
  std::vector<EngineConfig> configs;
  std::filesystem::path config_path;
  std::optional<ActiveEngine> active;
  // The driver's limits for the engines started from this state.
  Timeouts timeouts = {};

  // The list read from `path` (empty when unreadable), no active engine.
  static EngineState load(const std::filesystem::path& path);
};

// Why an option cannot be given to an engine, or nothing when it can. An
// engine reads one command per line, so a line break in a name or value
// would end the "setoption" and start a command of the text's choosing; no
// option needs any other control character either, so those are refused
// too: "optienaam bevat een regeleinde of stuurteken" (or "optiewaarde").
std::optional<std::string> option_refusal(std::string_view name, std::string_view value);

// Why an option name would reach the engine as another name, or nothing
// when it would not: engines read "setoption name N value V" by splitting it
// at the word "value" and trim the name, so a name holding "value" as a word
// of its own, or starting or ending with white space, cannot be sent as it
// is: "optienaam bevat het woord value", "optienaam begint of eindigt met
// een spatie". Asked of a name before it is set; an older list that holds
// one still loads.
std::optional<std::string> option_name_ambiguity(std::string_view name);

// The entries of a list file's text, or nothing when the text is not a
// valid list. An option that option_refusal turns down (written by an
// older version) is left out of its entry, and told in `dropped` as
// "<entry name> / <option name>" with both names as JSON strings.
std::optional<std::vector<EngineConfig>> parse_engine_list(std::string_view text,
                                                           std::vector<std::string>* dropped = nullptr);
// The file text of a list.
std::string engine_list_text(const std::vector<EngineConfig>& configs);
// One entry as the routes answer with it: {"name", "options", "path"}.
nlohmann::json engine_config_json(const EngineConfig& config);

// The list in the file at `path`; the empty list when the file is missing,
// unreadable or not a valid list. Never fails. Options that cannot be given
// to an engine are left out, each with a note on standard error; the file
// itself changes only at the next save.
std::vector<EngineConfig> load_engine_configs(const std::filesystem::path& path);

// Replaces the file at `state.config_path` with `state.configs`. Errors are
// ignored (the list lives on in memory); an existing file that does not
// read as a list is first copied to "<file>.bak", and is left alone when
// that copy cannot be made.
void save_engine_configs(const EngineState& state);

// Where detection looks: the folders in order, then the entries of a PATH
// text (split at ":"; empty and relative entries are skipped).
struct DetectPlaces {
  std::vector<std::filesystem::path> folders;
  std::optional<std::string> path_env;

  // "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/usr/games" and the
  // environment's PATH.
  static DetectPlaces system();
};

// Stockfish ("Stockfish", file "stockfish") then Leela ("Leela (lc0)", file
// "lc0"): for each, the first regular file found (links followed) becomes
// an entry without options, unless its path text equals the path of a
// configured entry or one found before; a skipped hit ends that
// candidate's search. At most one entry per candidate.
std::vector<EngineConfig> detect_engines(const std::vector<EngineConfig>& configured,
                                         const DetectPlaces& places = DetectPlaces::system());

// True when the entry's name and path, lower-cased, mention "lc0" or "leela".
bool is_lc0(const EngineConfig& config);

// A Stockfish executable for the sacrifice evaluation: the explicit path
// when given (not checked); else the first entry of the older list
// <home>/.config/marolin/engines.json whose name mentions Stockfish (any
// case); else the first Stockfish that detection finds beside that list.
// The error is the message for the user.
base::Result<std::string, std::string> resolve_stockfish_path(const std::optional<std::string>& explicit_path,
                                                              const std::filesystem::path& home,
                                                              const DetectPlaces& places = DetectPlaces::system());

}  // namespace engine
