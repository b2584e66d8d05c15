// The tutor's analyses: where an entry's pawn skeleton arises in the stored
// games (per ECO code, with or without a known tabiya on the way), and which
// built-in tabiyas lead into it. The entry comes as TOML text, so an entry
// not saved yet can be measured.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/replay.h"
#include "openings/catalog.h"
#include "rules/fen.h"
#include "server/app_state.h"
#include "server/tutor_ops.h"
#include "store/db.h"
#include "tutor/tutor.h"

namespace server {

using nlohmann::json;

namespace {

// An entry ready for matching. `spiegel` allows the mirrored form to count as well, and `id` is
// kept to recognise tabiyas already linked to the entry.
struct Skeleton {
  tutor::SkeletMatcher matcher;
  bool spiegel = false;
  std::string id;

  bool fits(uint64_t white, uint64_t black) const {
    return matcher.matches(white, black) || (spiegel && tutor::matches_gespiegeld(matcher, white, black));
  }
};

// Parses the TOML, then compiles its pawn placement. A failure at either stage becomes the
// caller's error, so both analyses stop before they look at a game or tabiya.
Result<Skeleton> compile_entry(std::string_view toml) {
  auto s = tutor::parse_structuur(toml);
  if (!s) return base::fail(std::move(s).error());
  auto m = tutor::SkeletMatcher::compile(s->id, s->pionnen);
  if (!m) return base::fail(m.error().text());
  return Skeleton{*std::move(m), s->spiegel, s->id};
}

// Bitboards of the white and the black pawns, in the order the matcher takes them.
std::pair<uint64_t, uint64_t> pawns_of(const rules::Chess& pos) {
  const rules::Board& b = pos.board();
  const uint64_t pawns = b.by_role(rules::Role::Pawn).bits;
  return {pawns & b.by_color(rules::Color::White).bits, pawns & b.by_color(rules::Color::Black).bits};
}

// Stored names may hold broken UTF-8, and nlohmann's dump throws on that by default, so text is
// repaired before it enters an answer.
std::string clean(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
}

std::string upper_trimmed(std::string_view text) {
  const std::string valid = clean(text);
  return base::to_upper(base::trim(valid));
}

// The first `n` code points.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) base::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

// A hash of where the pieces stand, for a quick "can this be a tabiya"
// before a FEN is written.
uint64_t placement_hash(const rules::Board& b) {
  // Covers only which piece stands where; side to move and castling rights are left out. Equal
  // hashes are therefore just a hint that the exact key must confirm. The mixing depends on order,
  // so stored and walked positions must both be hashed here.
  uint64_t h = 0x9E3779B97F4A7C15ull;
  auto mix = [&h](uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  };
  mix(b.by_color(rules::Color::White).bits);
  mix(b.by_color(rules::Color::Black).bits);
  for (rules::Role r : {rules::Role::Pawn, rules::Role::Knight, rules::Role::Bishop, rules::Role::Rook,
                        rules::Role::Queen, rules::Role::King})
    mix(b.by_role(r).bits);
  return h;
}

// Position key to the name of the first tabiya registered there (the
// built-in files in order, then the user's own), with the placements of
// those keys. The walk writes a position's FEN for the exact key lookup
// only when its placement is one of them; a key whose FEN does not read
// can never equal a written one.
struct TabiyaPositions {
  std::unordered_map<std::string, std::string> names;
  std::unordered_set<uint64_t> placements;
};

// Names and placements are filled together: a key without its placement would never be looked up
// by the walk.
TabiyaPositions tabiya_positions(AppState& state) {
  TabiyaPositions out;
  auto add = [&](const json& t) {
    if (!t.is_object()) return;
    auto f = t.find("fen");
    if (f == t.end() || !f->is_string()) return;
    const std::string& fen = f->get_ref<const std::string&>();
    std::string key = tabiya_norm_fen(fen);
    if (key.empty()) return;
    auto pos = rules::parse_fen(fen);
    if (!pos) return;
    out.placements.insert(placement_hash(pos->board()));
    auto n = t.find("naam");
    // try_emplace keeps the first name at a position. A tabiya without a `naam` is still
    // registered, with an empty name, and so still counts as passed.
    out.names.try_emplace(std::move(key), n != t.end() && n->is_string() ? n->get<std::string>() : std::string());
  };
  for (const json& file : tutor::tabiyas_json())
    if (auto t = file.find("tabiyas"); t != file.end() && t->is_array())
      for (const json& tabiya : *t) add(tabiya);
  // The guard is a temporary that dies with this statement, so the manager is unlocked before the
  // folder's files are read.
  const std::filesystem::path folder = state.dbs.lock()->tabiyas_dir();
  for (const json& e : tabiya_user_entries(folder)) add(e);
  return out;
}

// ECO key to the shortest family name of the openings under it.
std::map<std::string, std::string> eco_families() {
  std::map<std::string, std::string> out;
  for (const openings::Opening& o : openings::list()) {
    const std::string code = upper_trimmed(o.eco);
    if (code.empty()) continue;
    // Cut to three code points, as the coverage does with each game's code, so that the two keys
    // meet.
    const std::string key = first_chars(code, 3);
    const std::string name = clean(o.name);
    const std::size_t colon = name.find(':');
    std::string family(base::trim(colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, colon)));
    // The family is the name up to the colon: "Sicilian Defense: Najdorf" gives "Sicilian
    // Defense". Length is compared in bytes, and on a tie the earlier opening's family stays.
    auto [it, fresh] = out.try_emplace(key, family);
    if (!fresh && family.size() < it->second.size()) it->second = std::move(family);
  }
  return out;
}

// Counts for one ECO key, where met_tabiya <= matched <= totaal. The example position, name and
// ply come from one game, but voorbeeld_tabiya may come from another.
struct Stat {
  uint32_t totaal = 0;
  uint32_t matched = 0;
  uint32_t met_tabiya = 0;
  std::string voorbeeld;
  std::string voorbeeld_naam;
  uint32_t voorbeeld_ply = 0;
  std::string voorbeeld_tabiya;
};

}  // namespace

// Walks the stored games once, samples each inside the ply window and tallies per ECO key, then
// turns the tallies into rows. The skeleton is compiled first, so a bad entry costs no scan.
Result<json> tutor_structure_coverage(AppState& state, std::string_view toml, CoverageParams p) {
  const Skeleton skeleton = TRY(compile_entry(toml));
  const std::string filter = upper_trimmed(p.eco);
  // The step is a divisor in the walk below, so zero must be replaced here.
  const uint64_t stap = p.stap == 0 ? 1 : p.stap;
  const uint64_t limit = p.limit == 0 ? kCoverageDefaultLimit : p.limit;
  const uint64_t van = p.van, tot = p.tot;

  const auto tabiyas = tabiya_positions(state);
  const auto families = eco_families();
  // The shared pointer keeps this database object alive for the whole walk, even if another
  // becomes active meanwhile.
  const std::shared_ptr<store::Db> db = state.db();

  std::map<std::string, Stat> per_eco;
  uint64_t scanned = 0;
  auto walked = db->for_each_game([&](uint32_t, const core::GameMeta& meta,
                                      std::span<const uint8_t> moves) -> store::Result<bool> {
    // Only counted games use up the limit; those skipped by the filter or too short for the window
    // do not.
    if (scanned >= limit) return false;
    std::string eco = upper_trimmed(meta.eco);
    eco = eco.empty() ? std::string("??") : first_chars(eco, 3);
    if (!filter.empty() && !eco.starts_with(filter)) return true;

    bool venster = false;
    std::optional<std::pair<std::string, uint32_t>> hit;
    std::optional<std::string> tabiya;
    core::walk_positions(moves, [&](uint32_t ply, const rules::Chess& pos) {
      if (ply > tot) return false;
      // Testing `ply < van` first keeps the unsigned subtraction from wrapping. With van 5 and
      // stap 3 the sampled plies are 5, 8, 11 and so on.
      if (ply < van || (ply - van) % stap != 0) return true;
      venster = true;
      // Shared by both tests below, so a position's FEN is written at most once, and not at all
      // when neither test needs it.
      std::optional<std::string> fen;
      if (!hit) {
        const auto [white, black] = pawns_of(pos);
        if (skeleton.fits(white, black)) hit.emplace(fen.emplace(rules::write_fen(pos)), ply);
      }
      // The tabiya is sought on its own, so it may come before or after the skeleton in the game,
      // but only at a sampled ply.
      if (!tabiya && tabiyas.placements.contains(placement_hash(pos.board()))) {
        if (!fen) fen = rules::write_fen(pos);
        if (auto found = tabiyas.names.find(tabiya_norm_fen(*fen)); found != tabiyas.names.end()) tabiya = found->second;
      }
      // The walk ends early once both are known; until then it goes on to the window's end.
      return !(hit && tabiya);
    });
    // A game that has no sampled ply is left out of `scanned` and `totaal`, so it does not lower
    // the share of matches.
    if (!venster) return true;

    ++scanned;
    Stat& s = per_eco[eco];
    ++s.totaal;
    if (hit) {
      ++s.matched;
      if (tabiya) {
        ++s.met_tabiya;
        // An unnamed tabiya leaves this empty, so a later game can still supply a name.
        if (s.voorbeeld_tabiya.empty()) s.voorbeeld_tabiya = *tabiya;
      }
      if (s.voorbeeld.empty()) {
        s.voorbeeld = hit->first;
        s.voorbeeld_naam = std::string(base::trim(clean(meta.opening)));
        s.voorbeeld_ply = hit->second;
      }
    }
    return true;
  });
  // A failed read discards the tallies gathered so far; no partial answer is given.
  if (!walked) return base::fail(walked.error().to_string());

  json rows = json::array();
  for (const auto& [eco, s] : per_eco) {
    // Keys without a match give no row, though their games remain in `scanned`.
    if (s.matched == 0) continue;
    auto family = families.find(eco);
    // The example's ply becomes a full-move number: plies 7 and 8 both give (7 + 1) / 2 = (8 + 1)
    // / 2 = 4.
    rows.push_back({{"eco", eco},
                    {"matched", s.matched},
                    {"totaal", s.totaal},
                    {"met_tabiya", s.met_tabiya},
                    {"has_tabiya", s.met_tabiya > 0},
                    {"tabiya_naam", s.voorbeeld_tabiya},
                    {"eco_naam", family != families.end() ? family->second : std::string()},
                    {"voorbeeld_fen", s.voorbeeld},
                    {"voorbeeld_naam", s.voorbeeld_naam},
                    {"voorbeeld_zet", (s.voorbeeld_ply + 1) / 2}});
  }
  // The map delivered the rows by ECO key, and the stable sort keeps that order among equal
  // counts.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const json& a, const json& b) { return a["matched"].get<uint32_t>() > b["matched"].get<uint32_t>(); });
  // The window and limit are echoed as applied, so a requested limit of 0 comes back as 20000.
  return json{{"per_eco", std::move(rows)}, {"scanned", scanned}, {"eco", filter}, {"van", van},
              {"tot", tot},                 {"stap", stap},       {"limit", limit}};
}

// Replays each built-in tabiya's moves and records the first ply that fits. User tabiyas are not
// searched.
Result<json> tutor_tabiyas_for_structure(std::string_view toml, uint64_t max_ply) {
  const Skeleton skeleton = TRY(compile_entry(toml));
  const uint64_t limit = std::clamp<uint64_t>(max_ply, 1, 80);
  auto text_of = [](const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  struct Hit {
    uint32_t ply;
    json row;
  };
  std::vector<Hit> hits;
  for (const json& file : tutor::tabiyas_json()) {
    auto list = file.find("tabiyas");
    if (list == file.end() || !list->is_array()) continue;
    const std::string opening = text_of(file, "opening");
    for (const json& t : *list) {
      if (!t.is_object()) continue;
      const std::vector<rules::San> sans = tutor::nl_san_tokens(text_of(t, "zetten"));
      if (sans.empty()) continue;
      // A move that cannot be played ends the list; the plies before it count.
      const core::ReplayedMoves played = core::replay_mainline_moves(sans);
      std::optional<Hit> found;
      core::walk_positions(played.move_bytes, [&](uint32_t ply, const rules::Chess& pos) {
        if (ply > limit) return false;
        const auto [white, black] = pawns_of(pos);
        bool mirrored = false;
        // The direct form is tried first, so a position that fits both ways is reported as not
        // mirrored.
        if (!skeleton.matcher.matches(white, black)) {
          if (!skeleton.spiegel || !tutor::matches_gespiegeld(skeleton.matcher, white, black)) return true;
          mirrored = true;
        }
        // Indexing a const json object requires the key to exist, hence the `contains` test. Null
        // stands for a missing link and makes al_gekoppeld false.
        const json structuur = t.contains("structuur") ? t["structuur"] : json(nullptr);
        found = Hit{ply,
                    {{"al_gekoppeld", structuur.is_string() && structuur.get<std::string>() == skeleton.id},
                     {"eco", text_of(t, "eco")},
                     {"fen", rules::write_fen(pos)},
                     {"gespiegeld", mirrored},
                     {"id", text_of(t, "id")},
                     {"naam", text_of(t, "naam")},
                     {"opening", opening},
                     {"ply", ply},
                     {"type", text_of(t, "type")}}};
        // Stopping at the first fit gives each tabiya at most one row, holding its earliest
        // matching ply.
        return false;
      });
      if (found) hits.push_back(*std::move(found));
    }
  }
  // Tabiyas that match at the same ply stay in catalogue order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.ply < b.ply; });
  json rows = json::array();
  for (Hit& h : hits) rows.push_back(std::move(h.row));
  return json{{"max_ply", limit}, {"tabiyas", std::move(rows)}};
}

}  // namespace server
