// The setup step's decisions: the data folder, the merge of the older
// engine list, the PGN file named on the command line and the choice of the
// database file.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/app.h"
#include "base/unicode.h"

namespace app {

namespace fs = std::filesystem;

namespace {

bool names_existing_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // symbolic links followed
}

// ASCII letters lower-cased, everything else kept.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_pgn_name(std::string_view arg) {
  const std::string lower = ascii_lower(arg);
  return lower.ends_with(".pgn") || lower.ends_with(".pgn.gz");
}

std::optional<fs::path> remembered_db(const fs::path& data_dir) {
  std::ifstream in(data_dir / "selected_db", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::is_valid_utf8(text)) return std::nullopt;
  const fs::path path(std::string(base::trim(text)));
  if (path.empty()) return std::nullopt;
  // A bare file name has the empty parent, which never exists.
  const fs::path parent = path.parent_path();
  if (parent.empty() || !names_existing_entry(parent)) return std::nullopt;
  return path;
}

}  // namespace

void merge_legacy_engines(const fs::path& home, const fs::path& engines_path) {
  const fs::path legacy = home / ".config" / "marolin" / "engines.json";
  if (!names_existing_entry(legacy)) return;
  engine::EngineState state{engine::load_engine_configs(engines_path), engines_path, std::nullopt};
  bool appended = false;
  for (auto& entry : engine::load_engine_configs(legacy)) {
    const bool listed = std::ranges::any_of(state.configs, [&](const auto& c) { return c.path == entry.path; });
    if (listed) continue;
    state.configs.push_back(std::move(entry));
    appended = true;
  }
  if (appended) engine::save_engine_configs(state);
}

fs::path collections_path_for(const fs::path& db_path) {
  fs::path p = db_path;
  p.replace_extension("collections");
  return p;
}

StartPlan plan_start(const std::vector<std::string>& raw_args, const fs::path& home,
                     const std::optional<fs::path>& data_dir) {
  StartPlan plan;
  AppPaths& paths = plan.paths;
  paths.data_dir = data_dir ? *data_dir : home / "marolin";
  {
    std::error_code ignored;
    fs::create_directories(paths.data_dir, ignored);
  }
  paths.engines_path = paths.data_dir / "engines.json";
  paths.nets_dir = paths.data_dir / "chess.nets";
  merge_legacy_engines(home, paths.engines_path);

  // Arguments that are not text are passed over, as if absent.
  std::vector<std::string_view> args;
  for (const auto& a : raw_args)
    if (base::is_valid_utf8(a)) args.push_back(a);

  for (std::string_view a : args) {
    if (is_pgn_name(a) && names_existing_entry(fs::path(a))) {
      plan.pending_pgn = std::string(a);
      break;
    }
  }

  std::optional<fs::path> command_line_db;
  auto flag = std::ranges::find(args, std::string_view("--db"));
  if (flag != args.end() && std::next(flag) != args.end()) command_line_db = fs::path(*std::next(flag));

  // Read in any case, even when --db decides.
  const std::optional<fs::path> remembered = remembered_db(paths.data_dir);
  plan.db_path = command_line_db ? *command_line_db : remembered ? *remembered : paths.data_dir / "chess.zelk";
  plan.collections_path = collections_path_for(plan.db_path);
  return plan;
}

}  // namespace app
