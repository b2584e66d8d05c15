// The field lists of the catalogue records and their readers, on the
// shared reading rules of toml_reader.h.
#include <array>

#include <fmt/format.h>

#include "tutor/structuur.h"
#include "tutor/toml_reader.h"

namespace tutor {
namespace {

using detail::Ctx;
using detail::R;
using detail::read_bool;
using detail::read_list;
using detail::read_record;
using detail::read_text;
using detail::read_texts;
using detail::RecordDef;
using Node = toml::node;

// ---- Zijden<T>: `wit` and `zwart`, each read with the side's reader.

template <class T, R<void> (*Side)(const Node&, T&, Ctx&)>
R<void> zijden_field(Zijden<T>& z, std::size_t i, const Node& v, Ctx& c) {
  // The index is the field's position in kZijdenFields, so 0 is White's half and the only other
  // value, 1, is Black's.
  return Side(v, i == 0 ? z.wit : z.zwart, c);
}

// The order is tied to the index test in zijden_field; swapping the names would swap the sides
// without any error.
constexpr std::array<std::string_view, 2> kZijdenFields = {"wit", "zwart"};

// The side's reader is a template argument, not a parameter, so that zijden_field<T, Side> is a
// plain function that a constexpr definition can hold. Each pair of type and reader gets its own
// static definition.
template <class T, R<void> (*Side)(const Node&, T&, Ctx&)>
R<void> read_zijden(const Node& v, Zijden<T>& out, Ctx& c) {
  static constexpr RecordDef<Zijden<T>> def{"struct Zijden", "", kZijdenFields, 0, zijden_field<T, Side>};
  return read_record(v, out, c, def);
}

// ---- PionEisen

constexpr std::array<std::string_view, 3> kPionEisenFields = {"aanwezig", "afwezig_lijnen", "afwezig_velden"};

// Receives the position of a key in kPionEisenFields and picks the matching member. The default
// branch stands for index 2, so a name added to the list needs its own case here, or its value
// would land in afwezig_velden.
R<void> pion_eisen_field(PionEisen& p, std::size_t i, const Node& v, Ctx& c) {
  switch (i) {
    case 0: return read_texts(v, p.aanwezig, c);
    case 1: return read_texts(v, p.afwezig_lijnen, c);
    default: return read_texts(v, p.afwezig_velden, c);
  }
}

// Shows the pattern of the record readers below: a constant definition ties a name, a field list
// and a field function together, and read_record is given the node, the target and that
// definition.
R<void> read_pion_eisen(const Node& v, PionEisen& out, Ctx& c) {
  static constexpr RecordDef<PionEisen> def{"struct PionEisen", "", kPionEisenFields, 0, pion_eisen_field};
  return read_record(v, out, c, def);
}

// ---- Plan, StukOordeel, StukkenKwaliteit

R<void> read_plan(const Node& v, Plan& out, Ctx& c);

// Plans contain plans, so the readers call each other in a circle: read_plan, plan_field,
// read_plans and read_plan again. The declaration above is what lets this line name read_plan
// before its body.
R<void> read_plans(const Node& v, std::vector<Plan>& out, Ctx& c) { return read_list(v, out, c, read_plan); }

constexpr std::array<std::string_view, 6> kPlanFields = {"naam",       "uitleg", "hefbomen",
                                                         "stukroutes", "velden", "reacties"};

// Indexes follow kPlanFields. The first five are flat values; only the last one, "reacties", goes
// down a level.
R<void> plan_field(Plan& p, std::size_t i, const Node& v, Ctx& c) {
  switch (i) {
    case 0: return read_text(v, p.naam, c);
    case 1: return read_text(v, p.uitleg, c);
    case 2: return read_texts(v, p.hefbomen, c);
    case 3: return read_texts(v, p.stukroutes, c);
    case 4: return read_texts(v, p.velden, c);
    default: {
      // The depth counts how many lists of replies enclose the plan being read. The result is held
      // in r so that the count goes back down on failure as well as on success; returning directly
      // would leave it raised for the plans read afterwards.
      ++c.diepte;
      R<void> r = read_plans(v, p.reacties, c);
      --c.diepte;
      return r;
    }
  }
}

R<void> read_plan(const Node& v, Plan& out, Ctx& c) {
  static constexpr RecordDef<Plan> def{"struct Plan", "", kPlanFields, 0, plan_field};
  // Tested before any field of this plan is read, which bounds the recursion whatever the text
  // holds. A plan at exactly the maximum depth is still accepted; one level more is refused, with
  // the error placed at that plan. Plans directly under a side are read without raising the count.
  if (c.diepte > detail::kMaxReactieDiepte)
    return base::fail(
        c.at(v.source(), fmt::format("reacties nested more than {} levels deep", detail::kMaxReactieDiepte)));
  return read_record(v, out, c, def);
}

constexpr std::array<std::string_view, 3> kStukOordeelFields = {"stuk", "velden", "uitleg"};

// "velden" is a list between two plain texts, so the cases can't be folded into one reader call.
R<void> stuk_oordeel_field(StukOordeel& s, std::size_t i, const Node& v, Ctx& c) {
  switch (i) {
    case 0: return read_text(v, s.stuk, c);
    case 1: return read_texts(v, s.velden, c);
    default: return read_text(v, s.uitleg, c);
  }
}

R<void> read_stuk_oordeel(const Node& v, StukOordeel& out, Ctx& c) {
  static constexpr RecordDef<StukOordeel> def{"struct StukOordeel", "", kStukOordeelFields, 0, stuk_oordeel_field};
  return read_record(v, out, c, def);
}

constexpr std::array<std::string_view, 2> kStukkenFields = {"sterk", "zwak"};

// Both lists hold the same kind of record, so the index chooses only the target: 0 is sterk, 1 is
// zwak.
R<void> stukken_field(StukkenKwaliteit& s, std::size_t i, const Node& v, Ctx& c) {
  return read_list(v, i == 0 ? s.sterk : s.zwak, c, read_stuk_oordeel);
}

R<void> read_stukken(const Node& v, StukkenKwaliteit& out, Ctx& c) {
  static constexpr RecordDef<StukkenKwaliteit> def{"struct StukkenKwaliteit", "", kStukkenFields, 0, stukken_field};
  return read_record(v, out, c, def);
}

// ---- Eindspel, Overgang, Opening, Partij

constexpr std::array<std::string_view, 1> kEindspelFields = {"overwegingen"};

// With a single name in the field list the index can only be 0, so it is left unnamed.
R<void> eindspel_field(Eindspel& e, std::size_t, const Node& v, Ctx& c) { return read_texts(v, e.overwegingen, c); }

R<void> read_eindspel(const Node& v, Eindspel& out, Ctx& c) {
  static constexpr RecordDef<Eindspel> def{"struct Eindspel", "", kEindspelFields, 0, eindspel_field};
  return read_record(v, out, c, def);
}

constexpr std::array<std::string_view, 3> kOvergangFields = {"naar", "via", "uitleg"};

// The three fields are texts, so one call is enough and the index selects the member, in the order
// of kOvergangFields.
R<void> overgang_field(Overgang& o, std::size_t i, const Node& v, Ctx& c) {
  return read_text(v, i == 0 ? o.naar : i == 1 ? o.via : o.uitleg, c);
}

// The last number is a bit mask over the field positions: 0b1 marks index 0, "naar". The element
// count inside the text is written by hand and has to follow the field list when that changes.
R<void> read_overgang(const Node& v, Overgang& out, Ctx& c) {
  static constexpr RecordDef<Overgang> def{"struct Overgang", "struct Overgang with 3 elements", kOvergangFields, 0b1,
                                           overgang_field};
  return read_record(v, out, c, def);
}

constexpr std::array<std::string_view, 3> kOpeningFields = {"eco", "naam", "gespiegeld"};

// The third field is a boolean and needs another reader than the two texts, hence the switch.
R<void> opening_field(Opening& o, std::size_t i, const Node& v, Ctx& c) {
  switch (i) {
    case 0: return read_text(v, o.eco, c);
    case 1: return read_text(v, o.naam, c);
    default: return read_bool(v, o.gespiegeld, c);
  }
}

// Bit 0 of the mask is "eco" here, so that name has to stay first in kOpeningFields or the mask
// has to move with it.
R<void> read_opening(const Node& v, Opening& out, Ctx& c) {
  static constexpr RecordDef<Opening> def{"struct Opening", "struct Opening with 3 elements", kOpeningFields, 0b1,
                                          opening_field};
  return read_record(v, out, c, def);
}

// An optional unsigned 16-bit year.
R<void> read_jaar(const Node& v, std::optional<uint16_t>& out, Ctx& c) {
  // Only a TOML integer is accepted: both 1972.0 and "1972" give the type error, with no attempt
  // to convert.
  const toml::value<int64_t>* n = v.as_integer();
  if (!n) return base::fail(detail::invalid_type(c, v, "u16"));
  // The range is tested on the full 64-bit value, before the cast narrows it. Without the test
  // 65536 would become 0 and -1 would become 65535.
  if (n->get() < 0 || n->get() > 65535)
    return base::fail(c.at(v.source(), fmt::format("invalid value: integer `{}`, expected u16", n->get())));
  // Reached only for a valid number, so a refused year leaves `out` as it was.
  out = static_cast<uint16_t>(n->get());
  return {};
}

constexpr std::array<std::string_view, 3> kPartijFields = {"spelers", "jaar", "opmerking"};

// read_jaar runs only when the key is handed in, so a party without "jaar" keeps an empty
// optional, which the JSON form shows as null.
R<void> partij_field(Partij& p, std::size_t i, const Node& v, Ctx& c) {
  switch (i) {
    case 0: return read_text(v, p.spelers, c);
    case 1: return read_jaar(v, p.jaar, c);
    default: return read_text(v, p.opmerking, c);
  }
}

R<void> read_partij(const Node& v, Partij& out, Ctx& c) {
  static constexpr RecordDef<Partij> def{"struct Partij", "struct Partij with 3 elements", kPartijFields, 0b1,
                                         partij_field};
  return read_record(v, out, c, def);
}

// ---- Voorbeelden

constexpr std::array<std::string_view, 3> kVoorbeeldenFields = {"fens", "gespiegelde_fens", "tegen_fens"};

// Three lists of texts with one reader; the index selects the target in the order of
// kVoorbeeldenFields.
R<void> voorbeelden_field(Voorbeelden& vb, std::size_t i, const Node& v, Ctx& c) {
  return read_texts(v, i == 0 ? vb.fens : i == 1 ? vb.gespiegelde_fens : vb.tegen_fens, c);
}

R<void> read_voorbeelden(const Node& v, Voorbeelden& out, Ctx& c) {
  static constexpr RecordDef<Voorbeelden> def{"struct Voorbeelden", "", kVoorbeeldenFields, 0, voorbeelden_field};
  return read_record(v, out, c, def);
}

// ---- Structuur

constexpr std::array<std::string_view, 19> kStructuurFields = {
    "id",          "naam",    "beschrijving", "spiegel",   "spiegel_naam", "spiegel_reversed", "familie",
    "status",      "pionnen", "kenmerken",    "plannen",   "verdediging",  "stukken",          "offers",
    "eindspel",    "openingen", "overgangen", "voorbeelden", "voorbeeldpartijen"};

// Gives the long instantiation a short name. The fields plannen, verdediging and offers share it,
// and so share one record definition.
constexpr auto read_plan_zijden = read_zijden<std::vector<Plan>, read_plans>;

// The case numbers are positions in kStructuurFields: "pionnen" is the ninth name and so case 8,
// "offers" is case 13. A name inserted in the middle shifts every later case, and the compiler
// won't notice, because a text read into the wrong text member is still valid code.
R<void> structuur_field(Structuur& s, std::size_t i, const Node& v, Ctx& c) {
  switch (i) {
    case 0: return read_text(v, s.id, c);
    case 1: return read_text(v, s.naam, c);
    case 2: return read_text(v, s.beschrijving, c);
    case 3: return read_bool(v, s.spiegel, c);
    case 4: return read_text(v, s.spiegel_naam, c);
    case 5: return read_bool(v, s.spiegel_reversed, c);
    case 6: return read_text(v, s.familie, c);
    case 7: return read_text(v, s.status, c);
    case 8: return read_zijden<PionEisen, read_pion_eisen>(v, s.pionnen, c);
    case 9: return read_texts(v, s.kenmerken, c);
    case 10: return read_plan_zijden(v, s.plannen, c);
    case 11: return read_plan_zijden(v, s.verdediging, c);
    case 12: return read_zijden<StukkenKwaliteit, read_stukken>(v, s.stukken, c);
    case 13: return read_plan_zijden(v, s.offers, c);
    case 14: return read_eindspel(v, s.eindspel, c);
    case 15: return read_list(v, s.openingen, c, read_opening);
    case 16: return read_list(v, s.overgangen, c, read_overgang);
    case 17: return read_voorbeelden(v, s.voorbeelden, c);
    default: return read_list(v, s.voorbeeldpartijen, c, read_partij);
  }
}

// The mask sets bits 0, 1 and 8, the positions of "id", "naam" and "pionnen". If the field list is
// reordered, these bits have to move along with the cases in structuur_field.
constexpr RecordDef<Structuur> kStructuurDef{"struct Structuur", "struct Structuur with 19 elements",
                                             kStructuurFields, (1u << 0) | (1u << 1) | (1u << 8), structuur_field};

}  // namespace

namespace detail {
// Reads a Structuur from any TOML value, for the tests of the array form,
// which a document's own table never takes.
R<void> read_structuur_value(const toml::node& v, Structuur& out, Ctx& c) {
  // Shares the definition with parse_structuur but leaves out its root argument, since the value
  // here need not be a document's own table.
  return read_record(v, out, c, kStructuurDef);
}
}  // namespace detail

base::Result<Structuur, std::string> parse_structuur(std::string_view toml_text) {
  // The context gets the same text as the parser, so that errors from parsing and from reading
  // fields can both quote the faulty line.
  Ctx c(toml_text);
  // The readers below take references into this table, so it has to live until they are done. They
  // copy what they keep, which lets `out` outlive it.
  const toml::table doc = TRY(detail::parse_document(toml_text, c));
  Structuur out;
  // Fields are filled in one by one. On a failure the macro returns early and the half-filled
  // `out` is dropped, so a caller never sees part of an entry.
  TRY_VOID(read_record(doc, out, c, kStructuurDef, /*root=*/true));
  return out;
}

}  // namespace tutor
