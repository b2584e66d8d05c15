#include "openings/catalog.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/position_info.h"
#include "core/replay.h"
#include "openings/eco_data.h"
#include "rules/position.h"

namespace openings {
namespace {

// Only the positions after plies 1..40 of a game are looked up.
constexpr int kClassifyPlies = 40;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

void add_row(Catalog& c, std::set<std::pair<std::string, std::string>>& seen, std::string_view line) {
  std::vector<std::string_view> fields = split(line, '\t');
  if (fields.size() < 3 || fields[0] == "eco") return;
  std::vector<rules::San> sans = parse_sans(fields[2]);
  if (sans.empty()) return;
  // The replay stops at the first move that is not legal; a row that breaks
  // off part-way is entered at the last position it reached.
  core::Replayed replayed = core::replay_mainline(sans);
  if (replayed.position_infos.empty()) return;
  uint16_t plies = static_cast<uint16_t>(replayed.position_infos.size());
  Entry& e = c.by_key[replayed.position_infos.back().zobrist];  // a new key starts empty with 0 plies
  if (e.plies <= plies) e = Entry{std::string(fields[0]), std::string(fields[1]), plies};
  if (seen.emplace(fields[0], fields[1]).second) c.openings.push_back(Opening{std::string(fields[0]), std::string(fields[1])});
}

const Catalog& builtin() {
  // A function-local static: the first caller builds, concurrent first
  // callers wait for it, and everyone reads it without locks afterwards.
  static const Catalog catalog = build(kEcoTexts);
  return catalog;
}

}  // namespace

std::vector<rules::San> parse_sans(std::string_view movetext) {
  std::vector<rules::San> out;
  std::size_t pos = 0;
  std::string token;
  auto flush = [&] {
    if (token.empty()) return;
    bool number = token.back() == '.' || (token.front() >= '0' && token.front() <= '9');
    if (!number)
      if (auto san = rules::San::from_str(token)) out.push_back(std::move(*san));
    token.clear();
  };
  std::string valid = base::is_valid_utf8(movetext) ? std::string(movetext) : base::utf8_lossy(movetext);
  while (pos < valid.size()) {
    std::size_t at = pos;
    char32_t c = base::next_code_point(valid, pos);
    if (base::is_white_space(c))
      flush();
    else
      token.append(valid, at, pos - at);
  }
  flush();
  return out;
}

Catalog build(std::span<const std::string_view> texts) {
  Catalog c;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::string_view text : texts) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      add_row(c, seen, line);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  std::stable_sort(c.openings.begin(), c.openings.end(), [](const Opening& a, const Opening& b) {
    return std::tie(a.eco, a.name) < std::tie(b.eco, b.name);
  });
  return c;
}

const std::vector<Opening>& list() { return builtin().openings; }

std::optional<Opening> classify(const Catalog& catalog, std::span<const uint8_t> move_bytes) {
  rules::Chess pos;
  const Entry* hit = nullptr;
  int looked_up = 0;
  rules::MoveList moves;
  for (uint8_t b : move_bytes) {
    if (looked_up == kClassifyPlies) break;
    pos.legal_moves(moves);
    if (b >= moves.size()) break;
    // A move taken from the legal list needs no second legality check.
    pos.play_unchecked(moves[b]);
    ++looked_up;
    auto it = catalog.by_key.find(pos.zobrist_hash());
    if (it != catalog.by_key.end()) hit = &it->second;
  }
  if (!hit) return std::nullopt;
  return Opening{hit->eco, hit->name};
}

std::optional<Opening> classify(std::span<const uint8_t> move_bytes) { return classify(builtin(), move_bytes); }

std::optional<Opening> classify_fens(const Catalog& catalog, std::span<const std::string> fens) {
  const Entry* best = nullptr;
  for (const std::string& fen : fens) {
    auto identity = core::identity_from_fen(fen);
    if (!identity) continue;
    auto it = catalog.by_key.find(identity->first);
    if (it == catalog.by_key.end()) continue;
    if (!best || it->second.plies >= best->plies) best = &it->second;
  }
  if (!best) return std::nullopt;
  return Opening{best->eco, best->name};
}

std::optional<Opening> classify_fens(std::span<const std::string> fens) { return classify_fens(builtin(), fens); }

nlohmann::json to_json(const Opening& o) { return nlohmann::json{{"eco", o.eco}, {"name", o.name}}; }

nlohmann::json to_json(const std::vector<Opening>& list) {
  nlohmann::json a = nlohmann::json::array();
  for (const Opening& o : list) a.push_back(to_json(o));
  return a;
}

}  // namespace openings
