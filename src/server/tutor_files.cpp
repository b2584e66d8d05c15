// The user's tutor folders: listing, reading and the crash-safe write of one
// entry file.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/unicode.h"
#include "server/tutor_ops.h"
#include "tutor/tutor.h"

namespace server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string file_name_text(const fs::path& path) { return base::utf8_lossy(path.filename().native()); }

}  // namespace

std::vector<fs::path> user_toml_paths(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // path::extension treats a name that is only ".toml" as having none.
    if (it->path().extension().native() == ".toml") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> tutor_user_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& path : user_toml_paths(folder)) {
    if (!path.has_filename()) continue;
    std::optional<std::string> text = read_file(path);
    if (!text || !base::is_valid_utf8(*text)) continue;
    out.emplace_back(file_name_text(path), *std::move(text));
  }
  return out;
}

std::vector<json> tabiya_user_entries(const fs::path& folder) {
  std::vector<json> out;
  for (const fs::path& path : user_toml_paths(folder)) {
    std::optional<std::string> text = read_file(path);
    if (!text || !base::is_valid_utf8(*text)) continue;
    auto doc = tutor::toml_document_json(*text);
    if (!doc) continue;
    (*doc)["bestand"] = file_name_text(path);
    (*doc)["bron"] = "eigen";
    out.push_back(*std::move(doc));
  }
  return out;
}

bool tutor_geldige_id(std::string_view id) { return tutor::geldige_id(id); }

Result<fs::path> write_user_file(const fs::path& folder, std::string_view id, std::string_view text) {
  // Callers have checked the id; checked again here because it becomes a
  // file name, and "../x" or "a/b" would leave the folder.
  if (!tutor_geldige_id(id)) return base::fail(std::string("ongeldige id"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(ec.message());
  const fs::path target = folder / (std::string(id) + ".toml");
  // The temporary name starts with "." and does not end in ".toml": the
  // listings never pick up a half-written file.
  if (std::error_code werr = base::replace_file_durably(target, text, "." + std::string(id) + ".toml.tmp"))
    return base::fail(werr.message());
  return target;
}

}  // namespace server
