// The records of one pawn-structure catalogue entry (`Structuur`) as read
// from its TOML text: the pawn skeleton that recognition uses, and the
// teaching content (plans, piece judgements, endgame notes, openings,
// transitions, model games) that is carried to the page unchanged. Fields
// are in declared order, which is also the order of a record's array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tutor {

// One value per side: White's, then Black's.
template <class T>
struct Zijden {
  T wit{};
  T zwart{};
  friend bool operator==(const Zijden&, const Zijden&) = default;
};

// One side's requirements on its own pawns, as written; compiled into masks
// by compile_zijde.
struct PionEisen {
  std::vector<std::string> aanwezig;        // "d4" or alternatives "e2|e3": a pawn on one of them
  std::vector<std::string> afwezig_lijnen;  // "c": no pawn on the file; "b|c": some file of them empty
  std::vector<std::string> afwezig_velden;  // "g7": no pawn on the square (never split at "|")
  friend bool operator==(const PionEisen&, const PionEisen&) = default;
};

// A plan, a defensive idea or a sacrifice, with the other side's answers.
struct Plan {
  std::string naam;
  std::string uitleg;
  std::vector<std::string> hefbomen;
  std::vector<std::string> stukroutes;
  std::vector<std::string> velden;
  std::vector<Plan> reacties;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct StukOordeel {
  std::string stuk;
  std::vector<std::string> velden;
  std::string uitleg;
  friend bool operator==(const StukOordeel&, const StukOordeel&) = default;
};

struct StukkenKwaliteit {
  std::vector<StukOordeel> sterk;
  std::vector<StukOordeel> zwak;
  friend bool operator==(const StukkenKwaliteit&, const StukkenKwaliteit&) = default;
};

struct Eindspel {
  std::vector<std::string> overwegingen;
  friend bool operator==(const Eindspel&, const Eindspel&) = default;
};

struct Overgang {
  std::string naar;  // required; a structure id, checked only by valideer
  std::string via;
  std::string uitleg;
  friend bool operator==(const Overgang&, const Overgang&) = default;
};

struct Opening {
  std::string eco;  // required
  std::string naam;
  bool gespiegeld = false;
  friend bool operator==(const Opening&, const Opening&) = default;
};

struct Partij {
  std::string spelers;  // required
  std::optional<uint16_t> jaar;
  std::string opmerking;
  friend bool operator==(const Partij&, const Partij&) = default;
};

// The entry's self-test positions.
struct Voorbeelden {
  std::vector<std::string> fens;              // must match in normal orientation
  std::vector<std::string> gespiegelde_fens;  // must match with the colours reversed
  std::vector<std::string> tegen_fens;        // must not match
  friend bool operator==(const Voorbeelden&, const Voorbeelden&) = default;
};

// One catalogue entry; `id`, `naam` and `pionnen` are required in its text.
struct Structuur {
  std::string id;
  std::string naam;
  std::string beschrijving;
  bool spiegel = false;
  std::string spiegel_naam;
  bool spiegel_reversed = false;
  std::string familie;
  std::string status;
  Zijden<PionEisen> pionnen;
  std::vector<std::string> kenmerken;
  Zijden<std::vector<Plan>> plannen;
  Zijden<std::vector<Plan>> verdediging;
  Zijden<StukkenKwaliteit> stukken;
  Zijden<std::vector<Plan>> offers;
  Eindspel eindspel;
  std::vector<Opening> openingen;
  std::vector<Overgang> overgangen;
  Voorbeelden voorbeelden;
  std::vector<Partij> voorbeeldpartijen;
  friend bool operator==(const Structuur&, const Structuur&) = default;
};

}  // namespace tutor
