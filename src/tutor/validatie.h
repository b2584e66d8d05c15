// The check of one catalogue entry before it is saved: errors that make it
// unfit to save, warnings on parts that are missing or have no effect, and
// the outcome of each of its self-test positions run through its own
// skeleton. The check never fails; every problem is a Dutch line of the
// report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tutor/records.h"

namespace tutor {

struct VoorbeeldResultaat {
  std::string soort;  // "fen", "gespiegeld" or "tegen": the list the position came from
  std::string fen;    // exactly as the entry gives it
  bool ok = false;
  std::string detail;  // the verdict in words
  friend bool operator==(const VoorbeeldResultaat&, const VoorbeeldResultaat&) = default;
};

struct Validatie {
  std::vector<std::string> fouten;
  std::vector<std::string> waarschuwingen;
  std::vector<VoorbeeldResultaat> voorbeelden;

  // Saveable: no errors. Warnings and failed self-tests do not count.
  bool opslaanbaar() const { return fouten.empty(); }
};

Validatie valideer(const Structuur& s);

// True for a non-empty text of only "a"-"z", "0"-"9", "-" and "_".
bool geldige_id(std::string_view id);

// {"fouten", "waarschuwingen", "voorbeelden": [{"detail", "fen", "ok", "soort"}]}
nlohmann::json validatie_json(const Validatie& v);

}  // namespace tutor
