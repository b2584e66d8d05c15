/*
 * Builds the report on one entry in stages: text checks on its ids and name, a compile of its pawn
 * skeleton, then warnings and a run of the example positions through the compiled matcher. Errors
 * gather in a list instead of ending the check at the first one, but a skeleton that does not
 * compile ends it early, because the example runs need the matcher. The JSON form is made from the
 * finished report and judges nothing itself.
 */
#include "tutor/validatie.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tutor/skelet.h"

namespace tutor {
namespace {

// The ranges are compared byte by byte, so capitals and the bytes of an accented UTF-8 letter are
// refused.
bool id_char(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'; }

bool skelet_leeg(const Zijden<PionEisen>& p) {
  auto leeg = [](const PionEisen& e) {
    return e.aanwezig.empty() && e.afwezig_lijnen.empty() && e.afwezig_velden.empty();
  };
  return leeg(p.wit) && leeg(p.zwart);
}

// Runs one position both ways and judges it by its list. An unreadable FEN keeps `ok` false with
// the parse error as detail, even for a counter-example, which would otherwise pass by not
// matching.
VoorbeeldResultaat zelftest(const SkeletMatcher& m, bool spiegel, std::string soort, const std::string& fen) {
  VoorbeeldResultaat r{std::move(soort), fen, false, {}};
  auto pionnen = pion_bitboards(fen);
  if (!pionnen) {
    r.detail = pionnen.error().text();
    return r;
  }
  auto [wit, zwart] = *pionnen;
  const bool normaal = m.matches(wit, zwart);
  // With `spiegel` off this stays false, so a "gespiegeld" example then fails even if its position
  // fits the mirrored skeleton.
  const bool gespiegeld = spiegel && matches_gespiegeld(m, wit, zwart);
  if (r.soort == "fen") {
    r.ok = normaal;
    r.detail = normaal ? "herkend" : "niet herkend";
  } else if (r.soort == "gespiegeld") {
    r.ok = gespiegeld;
    r.detail = gespiegeld ? "als gespiegeld herkend"
               : normaal  ? "in normale oriëntatie herkend, niet gespiegeld"
                          : "niet herkend";
  } else {
    r.ok = !normaal && !gespiegeld;
    r.detail = normaal ? "matcht ten onrechte" : gespiegeld ? "matcht ten onrechte (gespiegeld)" : "terecht afgewezen";
  }
  return r;
}

}  // namespace

// The test for empty is needed because all_of is true on an empty range.
bool geldige_id(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), id_char); }

Validatie valideer(const Structuur& s) {
  Validatie v;
  if (s.id.empty())
    v.fouten.push_back("id ontbreekt");
  else if (!geldige_id(s.id))
    v.fouten.push_back(fmt::format("id '{}' bevat ongeldige tekens (gebruik a-z, 0-9, '-', '_')", s.id));
  if (s.naam.empty()) v.fouten.push_back("naam ontbreekt");
  // Only the form of the target id is checked, not whether such an entry exists; an empty `naar`
  // is an error too.
  for (const Overgang& o : s.overgangen)
    if (!geldige_id(o.naar))
      v.fouten.push_back(fmt::format("overgang 'naar = \"{}\"' is geen geldige structuur-id", o.naar));

  auto matcher = SkeletMatcher::compile(s.id, s.pionnen);
  if (!matcher) {
    v.fouten.push_back(matcher.error().text());
    return v;
  }

  if (skelet_leeg(s.pionnen)) v.waarschuwingen.push_back("leeg pionskelet: deze structuur matcht élke stelling");
  if (s.voorbeelden.fens.empty())
    v.waarschuwingen.push_back("geen voorbeeld-FEN's — voeg er minstens één toe (dient als test)");
  if (s.voorbeelden.tegen_fens.empty())
    v.waarschuwingen.push_back("geen tegen-voorbeelden — voeg een verwante stelling toe die juist níét mag matchen");
  if (!s.voorbeelden.gespiegelde_fens.empty() && !s.spiegel)
    v.waarschuwingen.push_back("gespiegelde voorbeeld-FEN's opgegeven maar spiegel = false");
  if (!s.spiegel && (!s.spiegel_naam.empty() || s.spiegel_reversed))
    v.waarschuwingen.push_back("gespiegelde naam/reversed opgegeven maar spiegel = false (wordt nooit getoond)");

  // Results keep the order of the lists: normal, mirrored, counter-examples.
  for (const std::string& fen : s.voorbeelden.fens) v.voorbeelden.push_back(zelftest(*matcher, s.spiegel, "fen", fen));
  for (const std::string& fen : s.voorbeelden.gespiegelde_fens)
    v.voorbeelden.push_back(zelftest(*matcher, s.spiegel, "gespiegeld", fen));
  for (const std::string& fen : s.voorbeelden.tegen_fens)
    v.voorbeelden.push_back(zelftest(*matcher, s.spiegel, "tegen", fen));
  return v;
}

nlohmann::json validatie_json(const Validatie& v) {
  nlohmann::json voorbeelden = nlohmann::json::array();
  for (const VoorbeeldResultaat& r : v.voorbeelden)
    voorbeelden.push_back({{"soort", r.soort}, {"fen", r.fen}, {"ok", r.ok}, {"detail", r.detail}});
  return {{"fouten", v.fouten}, {"waarschuwingen", v.waarschuwingen}, {"voorbeelden", std::move(voorbeelden)}};
}

}  // namespace tutor
