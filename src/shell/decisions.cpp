// The window's decisions that need no GTK: which documents belong to the
// page, what becomes of a navigation, which argument names a channel and
// which argument of a second start names a PGN file.
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "shell/shell.h"

namespace shell {

bool is_app_uri(std::string_view uri) {
  // The origin must end right after the host: "marolin://app.evil/" or
  // "marolin://app@evil/" are other hosts, not ours.
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Navigation decide_navigation(std::string_view uri, bool user_link) {
  if (is_app_uri(uri)) return Navigation::allow;
  if (uri.starts_with("blob:") && is_app_uri(uri.substr(5))) return Navigation::download;
  if (user_link && (starts_with_ascii_ci(uri, "http://") || starts_with_ascii_ci(uri, "https://")))
    return Navigation::open_external;
  return Navigation::refuse;
}

std::optional<ChannelRef> find_channel(std::string_view args_json) {
  const nlohmann::json args = base::read_json(args_json).value_or(nullptr);
  if (!args.is_object()) return std::nullopt;
  for (const auto& [key, value] : args.items()) {
    if (!value.is_object() || value.size() != 1) continue;
    const auto id = value.find("__channel");
    if (id == value.end() || !id->is_number_integer()) continue;
    return ChannelRef{key, id->get<long long>()};
  }
  return std::nullopt;
}

std::optional<std::size_t> second_start_pgn(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string lower = ascii_lower(args[i]);
    if (lower.ends_with(".pgn") || lower.ends_with(".pgn.gz")) return i;
  }
  return std::nullopt;
}

}  // namespace shell
