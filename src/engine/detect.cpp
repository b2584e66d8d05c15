// Finding installed engines, recognising Leela, and the Stockfish lookup of
// the sacrifice evaluation.
#include <cstdlib>

#include "base/unicode.h"
#include "engine/engine_list.h"

namespace engine {

namespace {

// The first regular file named `file` in the places, in order.
std::optional<std::filesystem::path> find_first(const DetectPlaces& places, const std::string& file) {
  // The error_code overload makes a missing or unreadable path count as "not a file" instead of
  // throwing, so the search moves on to the next place.
  std::error_code ec;
  for (const auto& folder : places.folders) {
    std::filesystem::path candidate = folder / file;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  // Reached only when no fixed folder had the file, so a copy in `folders` wins over one on the
  // path list.
  if (places.path_env) {
    std::string_view rest = *places.path_env;
    for (;;) {
      // At the last entry `colon` is npos and substr takes all that is left: "/a:/b" tries /a/lc0,
      // then /b/lc0, then stops.
      const std::size_t colon = rest.find(':');
      // An empty entry joins to the bare file name, found in the working folder.
      std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / file;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

// Only the name decides, in any letter case; the path is not looked at.
bool mentions_stockfish(const EngineConfig& c) {
  return base::to_lower(base::utf8_lossy(c.name)).find("stockfish") != std::string::npos;
}

}  // namespace

DetectPlaces DetectPlaces::system() {
  DetectPlaces places{{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/usr/games"}, std::nullopt};
  // getenv gives null when PATH is unset; `path_env` then stays empty and find_first skips that
  // part.
  if (const char* path = std::getenv("PATH")) places.path_env = path;
  return places;
}

std::vector<EngineConfig> detect_engines(const std::vector<EngineConfig>& configured, const DetectPlaces& places) {
  struct Candidate {
    const char* name;
    const char* file;
  };
  static constexpr Candidate kCandidates[] = {{"Stockfish", "stockfish"}, {"Leela (lc0)", "lc0"}};
  std::vector<EngineConfig> found;
  // Paths are compared as text, so a symlink or another spelling of the same file counts as a
  // different engine.
  auto known = [&](const std::string& path) {
    for (const auto& c : configured)
      if (c.path == path) return true;
    for (const auto& c : found)
      if (c.path == path) return true;
    return false;
  };
  for (const Candidate& c : kCandidates) {
    auto hit = find_first(places, c.file);
    if (!hit) continue;
    std::string text = base::utf8_lossy(hit->native());
    if (known(text)) continue;
    found.push_back(EngineConfig{c.name, std::move(text), {}});
  }
  return found;
}

bool is_lc0(const EngineConfig& config) {
  // The space keeps the end of the name and the start of the path from forming a match together.
  const std::string text = base::to_lower(base::utf8_lossy(config.name + " " + config.path));
  return text.find("lc0") != std::string::npos || text.find("leela") != std::string::npos;
}

base::Result<std::string, std::string> resolve_stockfish_path(const std::optional<std::string>& explicit_path,
                                                              const std::filesystem::path& home,
                                                              const DetectPlaces& places) {
  // A given path wins at once, without a check that the file exists.
  if (explicit_path) return base::utf8_lossy(*explicit_path);
  const auto legacy = load_engine_configs(home / ".config" / "marolin" / "engines.json");
  for (const auto& c : legacy)
    if (mentions_stockfish(c)) return c.path;
  // Detection also offers Leela, so its results pass the same name test.
  for (const auto& c : detect_engines(legacy, places))
    if (mentions_stockfish(c)) return c.path;
  return base::fail(std::string("geen Stockfish gevonden — geef een pad naar de stockfish-binary op"));
}

}  // namespace engine
