#include "openings/catalog.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/position_info.h"
#include "core/replay.h"
#include "openings/eco_data.h"
#include "rules/position.h"
#include "rules/zobrist.h"

namespace openings {
namespace {

// Only the positions after plies 1..40 of a game are looked up.
constexpr int kClassifyPlies = 40;

constexpr int kFilterBits = 18;
constexpr int kMarkBits = 20;

// The first slot to probe for a key: its high bits (the filter takes the
// low ones).
size_t slot_of(uint64_t key, size_t capacity) { return static_cast<size_t>(key >> 32) & (capacity - 1); }

// The catalogue's opening of a key through the slot table, null when the
// key is not catalogued.
const Opening* find_slot(const Catalog& c, uint64_t key) {
  const size_t mask = c.slots.size() - 1;
  for (size_t i = slot_of(key, c.slots.size());; i = (i + 1) & mask) {
    const Catalog::Slot& s = c.slots[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &c.openings[s.opening];
  }
}

// A catalogue filled by hand rather than by build() has no filter and no
// table: every key is looked up and every game replayed to its end.
bool maybe_catalogued(const Catalog& c, uint64_t key) {
  if (c.key_filter.empty()) return true;
  const uint64_t slot = key & ((uint64_t{1} << kFilterBits) - 1);
  return (c.key_filter[slot / 64] >> (slot % 64)) & 1;
}

// The lasting marks of a position: White's pawns on rank 2 (bits 0-7 by
// file), Black's on rank 7 (bits 8-15) and the four castling rights (bits
// 16-19). A pawn never comes back to its start rank and a right is never
// regained, so the marks of later positions of a game are subsets.
uint32_t lasting_marks(const rules::Chess& pos) {
  const rules::Board& b = pos.board();
  const uint64_t white = b.pieces_of(rules::Color::White, rules::Role::Pawn).bits;
  const uint64_t black = b.pieces_of(rules::Color::Black, rules::Role::Pawn).bits;
  const uint64_t rights = pos.castling_rights().bits;
  uint32_t marks = static_cast<uint32_t>((white >> 8) & 0xFF) | static_cast<uint32_t>((black >> 48) & 0xFF) << 8;
  // Rook corners a1, h1, a8, h8.
  marks |= static_cast<uint32_t>(rights & 1) << 16 | static_cast<uint32_t>((rights >> 7) & 1) << 17 |
           static_cast<uint32_t>((rights >> 56) & 1) << 18 | static_cast<uint32_t>((rights >> 63) & 1) << 19;
  return marks;
}

// Fills the key filter and the fewest-pieces table from the catalogued
// positions.
void index_positions(Catalog& c, const std::vector<rules::Chess>& positions) {
  c.key_filter.assign((size_t{1} << kFilterBits) / 64, 0);
  for (const auto& [key, entry] : c.by_key) {
    const uint64_t slot = key & ((uint64_t{1} << kFilterBits) - 1);
    c.key_filter[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  std::vector<uint8_t>& fewest = c.fewest_pieces;
  fewest.assign(size_t{1} << kMarkBits, 255);
  for (const rules::Chess& pos : positions) {
    uint8_t& f = fewest[lasting_marks(pos)];
    f = std::min<uint8_t>(f, static_cast<uint8_t>(pos.board().occupied().count()));
  }
  size_t capacity = 16;
  while (capacity < 2 * c.by_key.size()) capacity *= 2;
  c.slots.assign(capacity, Catalog::Slot{});
  for (const auto& [key, entry] : c.by_key) {
    const Opening named{entry.eco, entry.name};
    const auto at = std::lower_bound(c.openings.begin(), c.openings.end(), named, [](const Opening& a, const Opening& b) {
      return std::tie(a.eco, a.name) < std::tie(b.eco, b.name);
    });
    size_t i = slot_of(key, capacity);
    while (c.slots[i].used) i = (i + 1) & (capacity - 1);
    c.slots[i] = Catalog::Slot{key, static_cast<uint32_t>(at - c.openings.begin()), true};
  }
  // Over every subset: the entry of a set of marks covers its subsets.
  for (int bit = 0; bit < kMarkBits; ++bit) {
    const size_t b = size_t{1} << bit;
    for (size_t marks = 0; marks < fewest.size(); ++marks) {
      if (marks & b) fewest[marks] = std::min(fewest[marks], fewest[marks ^ b]);
    }
  }
}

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

void add_row(Catalog& c, std::set<std::pair<std::string, std::string>>& seen, std::vector<rules::Chess>& positions,
             std::string_view line) {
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
  rules::Chess last;
  core::walk_positions(replayed.move_bytes, [&](uint32_t, const rules::Chess& pos) {
    last = pos;
    return true;
  });
  positions.push_back(last);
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
  std::vector<rules::Chess> positions;  // the last position of every row
  for (std::string_view text : texts) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      add_row(c, seen, positions, line);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  std::stable_sort(c.openings.begin(), c.openings.end(), [](const Opening& a, const Opening& b) {
    return std::tie(a.eco, a.name) < std::tie(b.eco, b.name);
  });
  index_positions(c, positions);
  return c;
}

const std::vector<Opening>& list() { return builtin().openings; }

std::optional<Opening> classify(const Catalog& catalog, std::span<const uint8_t> move_bytes) {
  rules::Chess pos;
  uint64_t key = pos.zobrist_hash();
  const Entry* hit = nullptr;      // through by_key
  const Opening* found = nullptr;  // through the slot table
  int looked_up = 0;
  for (uint8_t b : move_bytes) {
    if (looked_up == kClassifyPlies) break;
    const auto move = pos.legal_move_at(b);
    if (!move) break;
    const rules::Chess before = pos;
    // A move taken from the legal list needs no second legality check.
    pos.play_unchecked(*move);
    key = rules::zobrist::hash_after(key, before, *move, pos);
    ++looked_up;
    if (maybe_catalogued(catalog, key)) {
      if (!catalog.slots.empty()) {
        if (const Opening* named = find_slot(catalog, key)) found = named;
      } else {
        auto it = catalog.by_key.find(key);
        if (it != catalog.by_key.end()) hit = &it->second;
      }
    }
    // No later position can be catalogued: the rest of the game is not
    // replayed.
    if (!catalog.fewest_pieces.empty() &&
        pos.board().occupied().count() < catalog.fewest_pieces[lasting_marks(pos)]) {
      break;
    }
  }
  if (found) return *found;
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
