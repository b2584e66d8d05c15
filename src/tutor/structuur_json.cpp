/*
 * Builds the JSON form of a catalogue entry from the bottom up. Small helpers turn text lists,
 * plans, piece judgements and pawn requirements into JSON, zijden_json applies one of them to both
 * sides of a pair, and structuur_json puts the results together. Nothing here can reject an entry;
 * the input is only read.
 */
#include <nlohmann/json.hpp>

#include "tutor/structuur.h"

namespace tutor {
namespace {

using json = nlohmann::json;

// An empty list gives []. Parentheses matter here: with braces, the initializer-list constructor
// could wrap the array in a second one.
json texts(const std::vector<std::string>& v) { return json(v); }

// Calls itself for the replies, so the JSON nests as deep as the plans do and a plan without
// replies ends the recursion.
json plan_json(const Plan& p) {
  // Starting from an explicit array makes an empty list come out as [], where a default json value
  // would be null.
  json reacties = json::array();
  for (const Plan& r : p.reacties) reacties.push_back(plan_json(r));
  return json{{"naam", p.naam},
              {"uitleg", p.uitleg},
              {"hefbomen", texts(p.hefbomen)},
              {"stukroutes", texts(p.stukroutes)},
              {"velden", texts(p.velden)},
              {"reacties", std::move(reacties)}};
}

json plans_json(const std::vector<Plan>& plans) {
  json out = json::array();
  for (const Plan& p : plans) out.push_back(plan_json(p));
  return out;
}

json oordelen_json(const std::vector<StukOordeel>& list) {
  json out = json::array();
  for (const StukOordeel& s : list)
    out.push_back(json{{"stuk", s.stuk}, {"velden", texts(s.velden)}, {"uitleg", s.uitleg}});
  return out;
}

json stukken_json(const StukkenKwaliteit& s) {
  return json{{"sterk", oordelen_json(s.sterk)}, {"zwak", oordelen_json(s.zwak)}};
}

json pion_eisen_json(const PionEisen& p) {
  return json{{"aanwezig", texts(p.aanwezig)},
              {"afwezig_lijnen", texts(p.afwezig_lijnen)},
              {"afwezig_velden", texts(p.afwezig_velden)}};
}

// The same `side` converter runs on both halves, so White and Black can't differ in shape.
template <class T, class F>
json zijden_json(const Zijden<T>& z, F&& side) {
  return json{{"wit", side(z.wit)}, {"zwart", side(z.zwart)}};
}

}  // namespace

json structuur_json(const Structuur& s) {
  json openingen = json::array();
  for (const Opening& o : s.openingen)
    openingen.push_back(json{{"eco", o.eco}, {"naam", o.naam}, {"gespiegeld", o.gespiegeld}});
  json overgangen = json::array();
  for (const Overgang& o : s.overgangen)
    overgangen.push_back(json{{"naar", o.naar}, {"via", o.via}, {"uitleg", o.uitleg}});
  json partijen = json::array();
  // A party without a year keeps its "jaar" key with null. Both branches are wrapped in json
  // because the conditional needs one common type.
  for (const Partij& p : s.voorbeeldpartijen)
    partijen.push_back(json{
        {"spelers", p.spelers}, {"jaar", p.jaar ? json(*p.jaar) : json(nullptr)}, {"opmerking", p.opmerking}});

  // The order of the lines below has no effect on the output: nlohmann::json keeps object keys in
  // a sorted map, which gives the ascending order. Changing to an ordered json type would break
  // that.
  return json{
      {"id", s.id},
      {"naam", s.naam},
      {"beschrijving", s.beschrijving},
      {"spiegel", s.spiegel},
      {"spiegel_naam", s.spiegel_naam},
      {"spiegel_reversed", s.spiegel_reversed},
      {"familie", s.familie},
      {"status", s.status},
      {"pionnen", zijden_json(s.pionnen, pion_eisen_json)},
      {"kenmerken", texts(s.kenmerken)},
      {"plannen", zijden_json(s.plannen, plans_json)},
      {"verdediging", zijden_json(s.verdediging, plans_json)},
      {"stukken", zijden_json(s.stukken, stukken_json)},
      {"offers", zijden_json(s.offers, plans_json)},
      {"eindspel", json{{"overwegingen", texts(s.eindspel.overwegingen)}}},
      {"openingen", std::move(openingen)},
      {"overgangen", std::move(overgangen)},
      {"voorbeelden", json{{"fens", texts(s.voorbeelden.fens)},
                           {"gespiegelde_fens", texts(s.voorbeelden.gespiegelde_fens)},
                           {"tegen_fens", texts(s.voorbeelden.tegen_fens)}}},
      {"voorbeeldpartijen", std::move(partijen)},
  };
}

}  // namespace tutor
