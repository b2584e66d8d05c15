/*
 * Checks the content of the structure and tabiya files and gathers findings, totals and a reach
 * report in one InhoudRapport. controleer_inhoud first reads all structures, since transitions and
 * tabiyas refer to them by id, then checks and counts each one, plays out every tabiya's moves,
 * and finally matches the pawn positions along the way against the skeletons. Most findings are
 * collected as text, so that one run reports many problems; a file or tabiya is left early when
 * the later steps have nothing to work on. afwijkingen_ingebouwd separately compares the totals
 * with fixed expected numbers.
 */
#include "tutor/controle.h"

#include <algorithm>
#include <regex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rules/fen.h"
#include "tutor/notation.h"
#include "tutor/skelet.h"
#include "tutor/structuur.h"
#include "tutor/tabiya.h"
#include "tutor/validatie.h"

namespace tutor {
namespace {

using json = nlohmann::json;
constexpr std::string_view kStart = rules::kStartFen;

const std::regex& veld_re() {
  // Built at the first call and kept, as constructing a std::regex is costly; the other patterns
  // below do the same.
  static const std::regex r("[a-h][1-8]");
  return r;
}
// A lever: the square a pawn moves to, or a pawn capture ("cxd4").
const std::regex& hefboom_re() {
  static const std::regex r("([a-h]x)?[a-h][1-8]");
  return r;
}
// A piece letter and a square, each further square after "-" or "x".
const std::regex& route_re() {
  static const std::regex r("[KDTLP][a-h][1-8]([-x][a-h][1-8])*");
  return r;
}
// An ECO code: a letter A to E and two digits.
const std::regex& eco_re() {
  static const std::regex r("[A-E][0-9][0-9]");
  return r;
}
// A continuation: the move number, one full stop before a move of White or
// three before one of Black, and the move.
const std::regex& vervolg_re() {
  static const std::regex r("([1-9][0-9]*)(\\.\\.\\.|\\.)(\\S+)");
  return r;
}

// The whole text must match, not a part of it: as a lever \"cxd4\" passes and \"cxd4+\" does not,
// and as a route \"Pd2-f1-e3\" passes.
bool past(const std::string& s, const std::regex& r) { return std::regex_match(s, r); }

// Appends one message per bad entry and descends into the reactions, adding \" (reactie)\" to the
// place at each level, so a message shows how deep the plan lies.
void plan_notatie(const Plan& p, const std::string& waar, std::vector<std::string>& uit) {
  for (const std::string& h : p.hefbomen)
    if (!past(h, hefboom_re())) uit.push_back(fmt::format("{} '{}': hefboom '{}' is geen veld of pionslag", waar, p.naam, h));
  for (const std::string& r : p.stukroutes)
    if (!past(r, route_re())) uit.push_back(fmt::format("{} '{}': stukroute '{}' is geen stukletter met velden", waar, p.naam, r));
  for (const std::string& v : p.velden)
    if (!past(v, veld_re())) uit.push_back(fmt::format("{} '{}': veld '{}' is geen veld", waar, p.naam, v));
  for (const Plan& r : p.reacties) plan_notatie(r, waar + " (reactie)", uit);
}

void oordeel_notatie(const std::vector<StukOordeel>& lijst, const std::string& waar, std::vector<std::string>& uit) {
  static const std::set<std::string> stukken = {"K", "D", "T", "L", "P", "pion"};
  for (const StukOordeel& o : lijst) {
    if (!stukken.contains(o.stuk)) uit.push_back(fmt::format("{}: stuk '{}' is geen K, D, T, L, P of pion", waar, o.stuk));
    for (const std::string& v : o.velden)
      if (!past(v, veld_re())) uit.push_back(fmt::format("{}: veld '{}' van {} is geen veld", waar, v, o.stuk));
  }
}

// The files the side's skeleton leaves without a pawn for certain ("b|c"
// names no file for certain).
std::set<char> lege_lijnen(const PionEisen& eisen) {
  // Single-letter entries alone count: \"b|c\" leaves open which of the two files is empty, so
  // neither may rule out a lever.
  std::set<char> uit;
  for (const std::string& l : eisen.afwezig_lijnen)
    if (l.size() == 1) uit.insert(l[0]);
  return uit;
}

// A lever is a move of a pawn of the side whose plan it is: a reaction is
// the other side's. A pawn from a file the skeleton leaves empty cannot
// make it ("exd5" for a side without an e-pawn).
void hefboom_lijnen(const Plan& p, bool wit, const Zijden<PionEisen>& pionnen, const std::string& waar,
                    std::vector<std::string>& uit) {
  // The first letter is the file the pawn comes from in both notations: \"exd5\" starts on the
  // e-file, and \"e5\" is a push that stays on it.
  const std::set<char> leeg = lege_lijnen(wit ? pionnen.wit : pionnen.zwart);
  for (const std::string& h : p.hefbomen)
    if (!h.empty() && leeg.contains(h[0]))
      uit.push_back(fmt::format("{} '{}': hefboom '{}' vraagt een {}-pion, die {} in deze structuur niet heeft", waar,
                                p.naam, h, h[0], wit ? "wit" : "zwart"));
  // The colour flips at each level, so a reaction to White's plan is held against Black's empty
  // files, and a reaction to that one against White's again.
  for (const Plan& r : p.reacties) hefboom_lijnen(r, !wit, pionnen, waar + " (reactie)", uit);
}

// Counts reactions at every depth but not the plans passed in: one plan with two reactions, one of
// which has a reaction itself, gives 3.
int tel_reacties(const std::vector<Plan>& plannen) {
  int n = 0;
  for (const Plan& p : plannen) n += static_cast<int>(p.reacties.size()) + tel_reacties(p.reacties);
  return n;
}

// Plans, defences, piece judgements and endgame notes count as content here; controleer_inhoud
// uses this to report a concept that already has some.
bool heeft_inhoud(const Structuur& s) {
  auto zijden_leeg = [](const auto& z) { return z.wit.empty() && z.zwart.empty(); };
  return !zijden_leeg(s.plannen) || !zijden_leeg(s.verdediging) || !s.stukken.wit.sterk.empty() ||
         !s.stukken.wit.zwak.empty() || !s.stukken.zwart.sterk.empty() || !s.stukken.zwart.zwak.empty() ||
         !s.eindspel.overwegingen.empty();
}

// A key that is absent, a value of another type and an empty text all give \"\", so callers need
// one emptiness test for the three cases.
std::string tekst_van(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The positions after each ply of a move text, as far as it plays.
struct Gespeeld {
  // standen[i] is the position after ply i + 1; the starting position is not in it. When fout is
  // set, the plies before the failing move may still be here.
  std::vector<rules::Chess> standen;
  std::optional<std::string> fout;
};

Gespeeld speel(std::string_view zetten) {
  Gespeeld g;
  rules::Chess pos;
  // Stops at the first move that does not fit the position, since later moves have no position to
  // be read against. The number in the message is the count of plies played before it.
  for (const rules::San& san : nl_san_tokens(zetten)) {
    auto move = san.to_move(pos);
    if (!move) {
      g.fout = fmt::format("onspeelbare zet '{}' na {} plies", san.text(), g.standen.size());
      return g;
    }
    pos = *pos.play(*move);
    g.standen.push_back(pos);
  }
  // Without this a text with no moves would pass as played; with it, an empty fout guarantees at
  // least one position, which controleer_inhoud relies on when it takes standen.back().
  if (g.standen.empty()) g.fout = "geen herkenbare zetten";
  return g;
}

// White comes first, the order in which the matchers take the two sides.
std::pair<uint64_t, uint64_t> pionnen_van(const rules::Chess& pos) {
  const rules::Board& b = pos.board();
  return {b.pieces_of(rules::Color::White, rules::Role::Pawn).bits, b.pieces_of(rules::Color::Black, rules::Role::Pawn).bits};
}

struct Gelezen {
  std::string bestand;
  Structuur s;
  SkeletMatcher matcher;
};

// `bekend` must already hold the ids of all files in this run, because a transition may name a
// structure that is read later.
void controleer_structuur(const Gelezen& g, const std::set<std::string>& bekend, InhoudRapport& rapport) {
  const Structuur& s = g.s;
  auto meld = [&](std::string tekst) { rapport.problemen.push_back({g.bestand, std::move(tekst)}); };
  if (g.bestand != s.id + ".toml") meld(fmt::format("bestandsnaam hoort '{}.toml' te zijn", s.id));

  const Validatie v = valideer(s);
  for (const std::string& f : v.fouten) meld("fout: " + f);
  for (const std::string& w : v.waarschuwingen) meld("waarschuwing: " + w);
  for (const VoorbeeldResultaat& r : v.voorbeelden)
    if (!r.ok) meld(fmt::format("zelftest {} '{}': {}", r.soort, r.fen, r.detail));
  // Compared as exact text, so the starting position has to be written just as kStart spells it,
  // move counters included.
  const auto& vb = s.voorbeelden;
  if (std::find(vb.tegen_fens.begin(), vb.tegen_fens.end(), kStart) == vb.tegen_fens.end())
    meld("de beginstelling ontbreekt onder tegen_fens");
  for (const auto* lijst : {&vb.fens, &vb.gespiegelde_fens, &vb.tegen_fens})
    for (const std::string& fen : *lijst)
      if (!legale_stelling(fen)) meld(fmt::format("'{}' is geen stelling die in een partij kan voorkomen", fen));

  for (const std::string& p : notatie_problemen(s)) meld(p);
  {
    // hefboom_lijnen appends plain texts; they are gathered here first and then passed through
    // meld, which attaches the file name.
    std::vector<std::string> hefbomen;
    for (const bool wit : {true, false})
      for (const auto& [naam, lijst] : {std::pair{"plannen", &s.plannen}, {"verdediging", &s.verdediging}, {"offers", &s.offers}})
        for (const Plan& p : wit ? lijst->wit : lijst->zwart)
          hefboom_lijnen(p, wit, s.pionnen, fmt::format("{}.{}", naam, wit ? "wit" : "zwart"), hefbomen);
    for (std::string& h : hefbomen) meld(std::move(h));
  }
  for (const Overgang& o : s.overgangen) {
    if (!bekend.contains(o.naar)) meld(fmt::format("overgang naar '{}': geen bekende structuur", o.naar));
    if (o.via.empty() || o.uitleg.empty()) meld(fmt::format("overgang naar '{}' zonder via of uitleg", o.naar));
  }
  for (const Opening& o : s.openingen)
    if (!past(o.eco, eco_re()) || o.naam.empty()) meld(fmt::format("opening '{}': geen ECO-code met naam", o.eco));
  for (const Partij& p : s.voorbeeldpartijen) {
    // The dash takes 3 bytes in UTF-8, so the separator with its spaces is 5 bytes. \"A – B\" is 7
    // bytes with streep 1, and 6 < 7 leaves a name for Black; \"A – \" is 6 bytes and is reported.
    // npos is tested first, as adding 5 to it would wrap.
    const std::size_t streep = p.spelers.find(" – ");
    if (streep == std::string::npos || streep == 0 || streep + 5 >= p.spelers.size())
      meld(fmt::format("voorbeeldpartij '{}': spelers niet als 'wit – zwart'", p.spelers));
    if (!p.jaar) meld(fmt::format("voorbeeldpartij '{}' zonder jaar", p.spelers));
  }
}

// Adds one structure to the running totals; the yes-or-no fields add 0 or 1.
void tel_structuur(const Structuur& s, Totalen& t) {
  ++t.structuren;
  ++t.families[s.familie];
  t.spiegel += s.spiegel;
  t.spiegel_reversed += s.spiegel_reversed;
  t.spiegel_naam += !s.spiegel_naam.empty();
  t.concepten += s.status == "concept";
  for (const auto* z : {&s.plannen, &s.verdediging, &s.offers}) t.plannen += static_cast<int>(z->wit.size() + z->zwart.size());
  t.reacties += tel_reacties(s.plannen.wit) + tel_reacties(s.plannen.zwart);
  // Reactions under defences and sacrifices go into the overall count and also into a separate
  // one, which afwijkingen_ingebouwd expects to be 0.
  for (const auto* z : {&s.verdediging, &s.offers}) {
    const int n = tel_reacties(z->wit) + tel_reacties(z->zwart);
    t.reacties += n;
    t.reacties_buiten_plannen += n;
  }
  t.met_eindspel += !s.eindspel.overwegingen.empty();
  t.overgangen += static_cast<int>(s.overgangen.size());
  t.met_overgangen += !s.overgangen.empty();
  t.openingen += static_cast<int>(s.openingen.size());
  for (const Opening& o : s.openingen) t.gespiegelde_openingen += o.gespiegeld;
  t.partijen += static_cast<int>(s.voorbeeldpartijen.size());
  t.met_partijen += !s.voorbeeldpartijen.empty();
  for (const Partij& p : s.voorbeeldpartijen) {
    if (!p.jaar) continue;
    // value_or makes the first year seen both the earliest and the latest: 1950 followed by 1930
    // gives 1930 and 1950. The two fields are therefore set together.
    t.eerste_jaar = std::min(t.eerste_jaar.value_or(*p.jaar), int{*p.jaar});
    t.laatste_jaar = std::max(t.laatste_jaar.value_or(*p.jaar), int{*p.jaar});
  }
  t.gespiegelde_fens += static_cast<int>(s.voorbeelden.gespiegelde_fens.size());
}

// A continuation's move: its number and side against the tabiya's position,
// and its legality there.
std::optional<std::string> vervolg_probleem(const std::string& zet, const rules::Chess& pos) {
  // \"12...Pf6\" splits into \"12\", \"...\" and \"Pf6\"; three stops mean Black is to move.
  // Number and side are compared with the position before the move itself is tried there.
  std::smatch m;
  if (!std::regex_match(zet, m, vervolg_re())) return fmt::format("vervolg '{}': geen zetnummer met zet", zet);
  const bool zwart = m[2].length() == 3;
  if (zwart != (pos.turn() == rules::Color::Black) || std::stoul(m[1]) != pos.fullmoves())
    return fmt::format("vervolg '{}': de stelling staat op zet {}{}", zet, pos.fullmoves(),
                       pos.turn() == rules::Color::Black ? "..." : ".");
  const std::vector<rules::San> sans = nl_san_tokens(zet);
  // Exactly one move may be given: a longer line is refused even when its first move is legal.
  if (sans.size() != 1 || !sans[0].to_move(pos)) return fmt::format("vervolg '{}': geen legale zet in de stelling", zet);
  return std::nullopt;
}

// Texts the page mirrors for a colour-reversed hit; it swaps the colour
// words "wit", "zwart", "witte" and "zwarte" but leaves genitives alone.
void teksten(const Plan& p, std::vector<const std::string*>& uit) {
  // Pointers into the plan, so it must outlive `uit`. Levers, routes and squares are left out, as
  // they are notation and not prose.
  uit.push_back(&p.naam);
  uit.push_back(&p.uitleg);
  for (const Plan& r : p.reacties) teksten(r, uit);
}

std::vector<const std::string*> gespiegelde_teksten(const Structuur& s) {
  // Like the pointers from teksten, these point into s and are valid as long as s stays unchanged.
  std::vector<const std::string*> uit = {&s.beschrijving};
  for (const std::string& k : s.kenmerken) uit.push_back(&k);
  for (const auto* z : {&s.plannen, &s.verdediging, &s.offers})
    for (const auto* kant : {&z->wit, &z->zwart})
      for (const Plan& p : *kant) teksten(p, uit);
  for (const StukkenKwaliteit* k : {&s.stukken.wit, &s.stukken.zwart})
    for (const auto* lijst : {&k->sterk, &k->zwak})
      for (const StukOordeel& o : *lijst) uit.push_back(&o.uitleg);
  for (const std::string& e : s.eindspel.overwegingen) uit.push_back(&e);
  for (const Overgang& o : s.overgangen) {
    uit.push_back(&o.via);
    uit.push_back(&o.uitleg);
  }
  return uit;
}

}  // namespace

std::vector<std::string> notatie_problemen(const Structuur& s) {
  std::vector<std::string> uit;
  // The word borders keep longer words that merely begin with \"wits\" out, and icase also catches
  // it at the start of a sentence. regex_search stops at the first hit, so a text gives at most
  // one such message.
  static const std::regex genitief("\\b(wits|zwarts)\\b", std::regex::icase);
  for (const std::string* t : gespiegelde_teksten(s))
    if (std::smatch m; std::regex_search(*t, m, genitief))
      uit.push_back(fmt::format("'{}' wordt bij spiegelen niet omgezet: schrijf 'van wit' of 'witte'", m.str()));
  // Turned upside down, a light square becomes a dark one: only the colour
  // words "witveldig" and "zwartveldig" are exchanged with it.
  static const std::regex veldkleur("\\b(licht|donker)veldig", std::regex::icase);
  // Asked just of structures that allow the colour-reversed test, unlike the genitive check above,
  // which runs for every structure.
  if (s.spiegel)
    for (const std::string* t : gespiegelde_teksten(s))
      if (std::smatch m; std::regex_search(*t, m, veldkleur))
        uit.push_back(fmt::format("'{}' wordt bij spiegelen niet omgezet: schrijf 'witveldig' of 'zwartveldig'", m.str()));
  for (const char* kant : {"wit", "zwart"}) {
    const bool wit = kant[0] == 'w';
    // Spelling out std::pair for the first element fixes the type of the list, which the braced
    // pairs after it then take.
    for (const auto& [naam, lijst] : {std::pair{"plannen", &s.plannen}, {"verdediging", &s.verdediging}, {"offers", &s.offers}})
      for (const Plan& p : wit ? lijst->wit : lijst->zwart) plan_notatie(p, fmt::format("{}.{}", naam, kant), uit);
    const StukkenKwaliteit& k = wit ? s.stukken.wit : s.stukken.zwart;
    oordeel_notatie(k.sterk, fmt::format("stukken.{}.sterk", kant), uit);
    oordeel_notatie(k.zwak, fmt::format("stukken.{}.zwak", kant), uit);
  }
  return uit;
}

bool legale_stelling(std::string_view fen) {
  auto pos = rules::parse_fen(fen);
  if (!pos) return false;
  const rules::Board& b = pos->board();
  // The lowest and highest byte of the board, which are its two outermost ranks, where no pawn can
  // stand.
  constexpr uint64_t kRand = 0xFF000000000000FFull;
  for (rules::Color c : {rules::Color::White, rules::Color::Black}) {
    // Having exactly one king per side is also what makes first() below return a square.
    if (b.pieces_of(c, rules::Role::King).count() != 1) return false;
    if (b.pieces_of(c, rules::Role::Pawn).count() > 8 || b.by_color(c).count() > 16) return false;
  }
  if (b.by_role(rules::Role::Pawn).bits & kRand) return false;
  // The side that has just moved may not have left its king attacked: with White to move, a
  // position where White attacks Black's king is refused.
  const rules::Color gezet = rules::other(pos->turn());
  return !pos->attackers(b.pieces_of(gezet, rules::Role::King).first(), pos->turn()).any();
}

InhoudRapport controleer_inhoud(std::span<const EmbeddedFile> structuren, std::span<const EmbeddedFile> tabiyas) {
  InhoudRapport rapport;
  Totalen& t = rapport.totalen;

  std::vector<Gelezen> gelezen;
  std::set<std::string> ids;
  for (const EmbeddedFile& f : structuren) {
    auto s = parse_structuur(f.tekst);
    if (!s) {
      rapport.problemen.push_back({std::string(f.bestand), "leest niet: " + s.error()});
      continue;
    }
    // A repeated id is reported, but the entry is still read, checked and counted.
    if (!ids.insert(s->id).second) rapport.problemen.push_back({std::string(f.bestand), "dubbele id '" + s->id + "'"});
    // The id was recorded before this step, so other files may refer to a structure whose skeleton
    // does not compile without a second finding.
    auto m = SkeletMatcher::compile(s->id, s->pionnen);
    if (!m) {
      rapport.problemen.push_back({std::string(f.bestand), m.error().text()});
      continue;
    }
    gelezen.push_back({std::string(f.bestand), std::move(*s), std::move(*m)});
  }
  // The built-in structures count as known too, so a set of files that holds only some structures
  // can link to the built-in ones.
  std::set<std::string> bekend = ids;
  for (const EmbeddedFile& f : EMBEDDED)
    if (auto s = parse_structuur(f.tekst)) bekend.insert(s->id);

  for (const Gelezen& g : gelezen) {
    controleer_structuur(g, bekend, rapport);
    tel_structuur(g.s, t);
    const bool is_concept = g.s.status == "concept";
    const std::size_t eindspel = g.s.eindspel.overwegingen.size();
    if (is_concept && heeft_inhoud(g.s)) rapport.problemen.push_back({g.bestand, "een concept hoort nog geen inhoud te hebben"});
    // A finished structure needs plans for both sides and 4 or 5 endgame notes: 3 or 6 is
    // reported.
    if (!is_concept && (g.s.plannen.wit.empty() || g.s.plannen.zwart.empty() || eindspel < 4 || eindspel > 5))
      rapport.problemen.push_back({g.bestand, "plannen voor beide kanten en vier of vijf eindspelnotities horen erbij"});
  }

  // Every tabiya's positions, ply by ply, for the reach report.
  struct Gespeelde {
    // What the reach report needs of a tabiya that played through: an empty `structuur` means it
    // links to none, and pionnen[i] holds the pawns after ply i + 1.
    std::string id;
    std::string structuur;
    std::vector<std::pair<uint64_t, uint64_t>> pionnen;
  };
  std::vector<Gespeelde> gespeeld;
  std::set<std::string> tabiya_ids;
  std::unordered_map<std::string, std::string> op_stelling;  // position key to the first tabiya there
  for (const EmbeddedFile& f : tabiyas) {
    const std::string bestand(f.bestand);
    auto meld = [&](std::string tekst) { rapport.problemen.push_back({bestand, std::move(tekst)}); };
    // Passed as a list of one, so an empty result concerns this file.
    const json lijst = tabiyas_json(std::span(&f, 1));
    if (lijst.empty()) {
      meld("leest niet als TOML");
      continue;
    }
    ++t.tabiya_bestanden;
    const json& doc = lijst[0];
    if (tekst_van(doc, "opening").empty() || tekst_van(doc, "eco").empty()) meld("opening of eco ontbreekt");
    // contains comes before the lookup because operator[] on a const json may not be used with an
    // absent key.
    if (!doc.contains("tabiyas") || !doc["tabiyas"].is_array()) {
      meld("geen lijst tabiyas");
      continue;
    }
    for (const json& tab : doc["tabiyas"]) {
      // Counted before the checks, so a tabiya with problems is still part of the totals.
      ++t.tabiyas;
      const std::string id = tekst_van(tab, "id");
      auto meld_tab = [&](std::string tekst) { meld(fmt::format("{}: {}", id.empty() ? "(zonder id)" : id, tekst)); };
      for (const char* key : {"id", "naam", "type", "eco", "zetten", "fen", "uitleg"})
        if (tekst_van(tab, key).empty()) meld_tab(fmt::format("'{}' ontbreekt of is leeg", key));
      if (!geldige_id(id)) meld_tab("ongeldige id");
      // An empty id has been reported above and is kept out of the set, or a second one would also
      // be called a duplicate.
      if (!id.empty() && !tabiya_ids.insert(id).second) meld_tab("dubbele id");
      const std::string type = tekst_van(tab, "type");
      // Unknown types are counted as well, so they show up as a difference when the totals are
      // compared.
      ++t.types[type];
      if (type != "hoofdlijn" && type != "splitsing" && type != "theorie" && type != "dubieus")
        meld_tab(fmt::format("onbekend type '{}'", type));
      if (!past(tekst_van(tab, "eco"), eco_re())) meld_tab("eco is geen ECO-code");
      const std::string structuur = tekst_van(tab, "structuur");
      if (tab.contains("structuur")) {
        ++t.met_structuur;
        if (!bekend.contains(structuur)) meld_tab(fmt::format("structuur '{}' is geen bekende structuur", structuur));
      }

      const Gespeeld g = speel(tekst_van(tab, "zetten"));
      // Without a final position the FEN, duplicate and continuation checks have no ground, so the
      // tabiya also drops out of the reach report.
      if (g.fout) {
        meld_tab("zetten: " + *g.fout);
        continue;
      }
      const rules::Chess& eind = g.standen.back();
      const std::string fen = rules::write_fen(eind);
      if (tekst_van(tab, "fen") != fen) meld_tab(fmt::format("fen hoort '{}' te zijn", fen));
      if (eind.ep_square()) meld_tab("eindigt op een dubbele pionzet met een en-passantveld");
      // emplace keeps the first id for a position, so each later tabiya with the same key is
      // reported against that first one.
      if (auto [it, nieuw] = op_stelling.emplace(tabiya_pos_key(fen), id); !nieuw)
        meld_tab(fmt::format("zelfde stelling als '{}'", it->second));

      if (tab.contains("vervolgen")) {
        const json& vv = tab["vervolgen"];
        if (!vv.is_array() || vv.empty()) meld_tab("vervolgen is geen lijst met vervolgen");
        else {
          ++t.met_vervolgen;
          for (const json& v : vv) {
            ++t.vervolgen;
            const std::string zet = tekst_van(v, "zet");
            if (tekst_van(v, "naam").empty() || tekst_van(v, "uitleg").empty())
              meld_tab(fmt::format("vervolg '{}' zonder naam of uitleg", zet));
            if (auto p = vervolg_probleem(zet, eind)) meld_tab(*p);
          }
        }
      }
      Gespeelde gs{id, structuur, {}};
      // Positions past kBereikPlies are not kept, so a structure that appears later than that
      // counts as not reached.
      for (std::size_t i = 0; i < g.standen.size() && i < kBereikPlies; ++i) gs.pionnen.push_back(pionnen_van(g.standen[i]));
      gespeeld.push_back(std::move(gs));
    }
  }

  // Which tabiyas reach which structure, and whether a linked one does.
  std::unordered_map<std::string, const Gelezen*> op_id;
  // The pointers refer to elements of `gelezen`, which must not grow from here on. With a repeated
  // id emplace keeps the first entry, so links lead to that one.
  for (const Gelezen& g : gelezen) op_id.emplace(g.s.id, &g);
  // The first ply at which the structure shows, counted from 1: a match at index 11 is ply 12,
  // after Black's sixth move. As in Catalogus::classify, the reversed test comes second and needs
  // the entry's permission.
  auto eerste_ply = [](const Gelezen& g, const Gespeelde& t) -> std::optional<Bereik> {
    for (std::size_t i = 0; i < t.pionnen.size(); ++i) {
      auto [w, z] = t.pionnen[i];
      if (g.matcher.matches(w, z)) return Bereik{t.id, static_cast<int>(i + 1), false};
      if (g.s.spiegel && matches_gespiegeld(g.matcher, w, z)) return Bereik{t.id, static_cast<int>(i + 1), true};
    }
    return std::nullopt;
  };
  for (const Gelezen& g : gelezen) {
    std::vector<Bereik> hier;
    for (const Gespeelde& tab : gespeeld)
      if (auto b = eerste_ply(g, tab)) hier.push_back(*b);
    // Stable, so tabiyas that arrive at the same ply keep the order of the files. A structure that
    // no tabiya reaches still gets its row, with an empty list.
    std::stable_sort(hier.begin(), hier.end(), [](const Bereik& a, const Bereik& b) { return a.ply < b.ply; });
    rapport.bereikt_door.emplace_back(g.s.id, std::move(hier));
  }
  for (const Gespeelde& tab : gespeeld) {
    if (tab.structuur.empty()) continue;
    auto g = op_id.find(tab.structuur);
    // An unknown structure and one the tabiya does not reach both give an empty result; the
    // unknown one has its own finding from the pass above.
    rapport.koppelingen.push_back({tab.id, tab.structuur, g == op_id.end() ? std::nullopt : eerste_ply(*g->second, tab)});
  }
  return rapport;
}

// The expected numbers describe the built-in content, so adding or removing a structure, opening
// or tabiya means updating them here.
std::vector<std::string> afwijkingen_ingebouwd(const Totalen& t) {
  std::vector<std::string> uit;
  auto eis = [&](std::string_view wat, int gevonden, int verwacht) {
    if (gevonden != verwacht) uit.push_back(fmt::format("{}: {} in plaats van {}", wat, gevonden, verwacht));
  };
  eis("structuren", t.structuren, 35);
  // The family counts add up to the 35 structures above (8 + 7 + 6 + 5 + 5 + 4), so both must
  // change together. Comparing whole maps also catches a new or misspelt family name.
  const std::map<std::string, int> families = {{"centrum-afwikkelingen", 8}, {"d5-blokkades", 7}, {"ketens", 6},
                                               {"onbalansen", 5},            {"siciliaans", 5},   {"flank", 4}};
  if (t.families != families) uit.push_back("de verdeling over de families wijkt af");
  eis("met spiegel", t.spiegel, 9);
  eis("met spiegel_reversed", t.spiegel_reversed, 1);
  eis("met spiegel_naam", t.spiegel_naam, 0);
  eis("concepten", t.concepten, 1);
  eis("met eindspelnotities", t.met_eindspel, 34);
  eis("overgangen", t.overgangen, 31);
  eis("structuren met overgangen", t.met_overgangen, 22);
  eis("openingen", t.openingen, 75);
  eis("gespiegelde openingen", t.gespiegelde_openingen, 7);
  eis("reacties buiten plannen", t.reacties_buiten_plannen, 0);
  eis("gespiegelde voorbeeld-FEN's", t.gespiegelde_fens, 4);
  // Testing eerste_jaar is enough to read laatste_jaar, as tel_structuur sets both at the same
  // time.
  if (t.eerste_jaar && (*t.eerste_jaar < 1911 || *t.laatste_jaar > 2008))
    uit.push_back(fmt::format("voorbeeldpartijen uit {} tot {}, buiten 1911 tot 2008", *t.eerste_jaar, *t.laatste_jaar));
  eis("tabiya-bestanden", t.tabiya_bestanden, 9);
  eis("tabiyas", t.tabiyas, 88);
  // These add up to the 88 tabiyas: 39 + 17 + 13 + 19.
  const std::map<std::string, int> types = {{"hoofdlijn", 39}, {"splitsing", 17}, {"theorie", 13}, {"dubieus", 19}};
  if (t.types != types) uit.push_back("de verdeling over de types wijkt af");
  eis("tabiyas met structuur", t.met_structuur, 39);
  eis("tabiyas met vervolgen", t.met_vervolgen, 54);
  eis("vervolgen", t.vervolgen, 122);
  return uit;
}

}  // namespace tutor
