/*
 * Samples the pawn positions of each game passed to partij, asks the catalogue which structures
 * they show, and adds the outcome to running counters that rapport turns into JSON. One game
 * updates the grand total and its ECO bucket together; if nothing was recognised, it also updates
 * a skeleton group keyed by both sides' core pawns. rapport only reads these counters, so it can
 * be called at any point and again after more games.
 */
#include "tutor/dekking.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/replay.h"
#include "rules/fen.h"

namespace tutor {
namespace {

using ojson = nlohmann::ordered_json;

// The bucket of an ECO header: trimmed, upper case, its first three
// characters; "??" when nothing is left.
std::string eco_bak(std::string_view eco) {
  // Splitting into code points keeps a multi-byte character whole when the text is cut to three.
  // For example, " b12a" gives "B12"; only ASCII letters are raised to upper case.
  std::string out;
  std::size_t pos = 0;
  std::vector<std::string> tekens;
  while (pos < eco.size()) {
    const std::size_t at = pos;
    base::next_code_point(eco, pos);
    tekens.emplace_back(eco.substr(at, pos - at));
  }
  auto leeg = [](const std::string& t) {
    std::size_t p = 0;
    return base::is_white_space(base::next_code_point(t, p));
  };
  auto begin = std::find_if_not(tekens.begin(), tekens.end(), leeg);
  auto end = std::find_if_not(tekens.rbegin(), std::make_reverse_iterator(begin), leeg).base();
  for (auto it = begin; it != end && it - begin < 3; ++it) {
    std::string t = *it;
    if (t.size() == 1 && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
    out += t;
  }
  return out.empty() ? "??" : out;
}

// One decimal: 1 of 3 gives 333.33, rounded to 333, so 33.3. An empty whole gives 0.0 instead of a
// division by zero.
double procent(uint32_t deel, uint32_t geheel) {
  return geheel == 0 ? 0.0 : std::round(1000.0 * deel / geheel) / 10.0;
}

ojson structuren_json(const std::map<std::string, uint32_t>& telling) {
  std::vector<std::pair<std::string, uint32_t>> rijen(telling.begin(), telling.end());
  // The map delivers ids in alphabetical order and the stable sort keeps that order among equal
  // counts.
  std::stable_sort(rijen.begin(), rijen.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  ojson out = ojson::array();
  for (const auto& [id, n] : rijen) out.push_back({{"id", id}, {"partijen", n}});
  return out;
}

}  // namespace

std::optional<std::pair<int, int>> lees_kern(std::string_view tekst) {
  auto lijn = [](char c) { return c >= 'a' && c <= 'h' ? std::optional<int>(c - 'a') : std::nullopt; };
  if (tekst.size() == 1) {
    if (auto f = lijn(tekst[0])) return std::pair{*f, *f};
    return std::nullopt;
  }
  if (tekst.size() != 3 || tekst[1] != '-') return std::nullopt;
  auto van = lijn(tekst[0]), tot = lijn(tekst[2]);
  if (!van || !tot || *van > *tot) return std::nullopt;
  return std::pair{*van, *tot};
}

// Bit rank * 8 + file holds a square, so d4 is bit 27. Both bounds must lie in 0 to 7, as a larger
// file number would read squares of the next rank.
std::string kern_tekst(uint64_t pionnen, int kern_van, int kern_tot) {
  std::string out;
  for (int lijn = kern_van; lijn <= kern_tot; ++lijn)
    for (int rij = 0; rij < 8; ++rij)
      if (pionnen >> (rij * 8 + lijn) & 1) {
        if (!out.empty()) out += ' ';
        out += static_cast<char>('a' + lijn);
        out += static_cast<char>('1' + rij);
      }
  return out.empty() ? "–" : out;
}

DekkingTelling::DekkingTelling(const Catalogus& catalogus, DekkingOpties opties)
    : catalogus_(catalogus), opties_(opties) {
  // partij takes a remainder by stap, so zero must be gone before the first game.
  if (opties_.stap == 0) opties_.stap = 1;
}

void DekkingTelling::partij(std::string_view eco, std::span<const uint8_t> zetten) {
  bool venster = false;
  // A set over all sampled plies, so a structure that stays on the board for many moves counts
  // once per game.
  std::set<std::string> herkend;
  uint64_t laatste_wit = 0, laatste_zwart = 0;
  std::string laatste_fen;
  core::walk_positions(zetten, [&](uint32_t ply, const rules::Chess& pos) {
    if (ply > opties_.tot) return false;
    // The test against van comes first because the unsigned subtraction would wrap below it. With
    // van 1 and stap 3, plies 1, 4 and 7 are sampled.
    if (ply < opties_.van || (ply - opties_.van) % opties_.stap != 0) return true;
    venster = true;
    const rules::Board& b = pos.board();
    laatste_wit = b.pieces_of(rules::Color::White, rules::Role::Pawn).bits;
    laatste_zwart = b.pieces_of(rules::Color::Black, rules::Role::Pawn).bits;
    for (const Herkenning& h : catalogus_.classify(laatste_wit, laatste_zwart)) herkend.insert(h.id);
    // Written only while nothing is recognised, so for an uncovered game it ends as the last
    // sampled position, the same one the pawn masks describe.
    if (herkend.empty()) laatste_fen = rules::write_fen(pos);
    return true;
  });
  if (!venster) return;

  const std::string bak = eco_bak(eco);
  for (Groep* g : {&totaal_, &per_eco_[bak]}) {
    ++g->partijen;
    if (!herkend.empty()) ++g->gedekt;
    // A game can show several structures, so these counts may add up to more than gedekt.
    for (const std::string& id : herkend) ++g->structuren[id];
  }
  if (herkend.empty()) {
    Skelet& s = skeletten_[{kern_tekst(laatste_wit, opties_.kern_van, opties_.kern_tot),
                            kern_tekst(laatste_zwart, opties_.kern_van, opties_.kern_tot)}];
    // The first game of a skeleton supplies its example; later ones only raise the count.
    if (s.partijen++ == 0) {
      s.voorbeeld_fen = laatste_fen;
      s.voorbeeld_eco = bak;
    }
  }
}

nlohmann::ordered_json DekkingTelling::rapport() const {
  ojson out;
  out["totaal"] = {{"partijen", totaal_.partijen},
                   {"gedekt", totaal_.gedekt},
                   {"pct", procent(totaal_.gedekt, totaal_.partijen)}};
  out["parameters"] = {{"van_ply", opties_.van},
                       {"tot_ply", opties_.tot},
                       {"stap", opties_.stap},
                       {"kern", std::string{static_cast<char>('a' + opties_.kern_van), '-',
                                            static_cast<char>('a' + opties_.kern_tot)}}};

  std::map<std::string, Groep> hoofdgroepen;
  for (const auto& [bak, g] : per_eco_) {
    // Percentages come from the summed counts, not from averaging buckets: 1 of 2 and 9 of 98 give
    // 10.0.
    Groep& h = hoofdgroepen[bak == "??" ? "?" : bak.substr(0, 1)];
    h.partijen += g.partijen;
    h.gedekt += g.gedekt;
  }
  out["hoofdgroepen"] = ojson::array();
  for (const auto& [groep, g] : hoofdgroepen)
    out["hoofdgroepen"].push_back(
        {{"groep", groep}, {"partijen", g.partijen}, {"gedekt", g.gedekt}, {"pct", procent(g.gedekt, g.partijen)}});

  out["structuren"] = structuren_json(totaal_.structuren);

  out["per_eco"] = ojson::array();
  for (const auto& [bak, g] : per_eco_)
    out["per_eco"].push_back({{"eco", bak},
                              {"partijen", g.partijen},
                              {"gedekt", g.gedekt},
                              {"pct", procent(g.gedekt, g.partijen)},
                              {"structuren", structuren_json(g.structuren)}});

  std::vector<std::pair<const std::pair<std::string, std::string>*, const Skelet*>> skeletten;
  // Pointers into the map avoid copying and stay valid because nothing here changes it.
  for (const auto& [kern, s] : skeletten_) skeletten.emplace_back(&kern, &s);
  std::stable_sort(skeletten.begin(), skeletten.end(),
                   [](const auto& a, const auto& b) { return a.second->partijen > b.second->partijen; });
  // Cutting after the sort drops the rarest skeletons.
  if (skeletten.size() > opties_.max_skeletten) skeletten.resize(opties_.max_skeletten);
  out["onherkende_skeletten"] = ojson::array();
  for (const auto& [kern, s] : skeletten)
    out["onherkende_skeletten"].push_back({{"partijen", s->partijen},
                                           {"voorbeeld_eco", s->voorbeeld_eco},
                                           {"wit_kern", kern->first},
                                           {"zwart_kern", kern->second},
                                           {"voorbeeld_fen", s->voorbeeld_fen}});
  return out;
}

}  // namespace tutor
