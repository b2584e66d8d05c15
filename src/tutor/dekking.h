// How much of a game collection the structure catalogue recognises: the
// report that the admin page loads. Each game's opening phase is sampled
// (plies van to tot, every stap-th), a game counts as covered when a sampled
// position shows a structure (normally or with the colours reversed where the
// entry allows it), and the pawn skeletons of games that no entry recognises
// are grouped by each side's core pawns on a range of files, so that the
// largest gaps in the catalogue stand at the top.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "tutor/catalogus.h"

namespace tutor {

struct DekkingOpties {
  uint32_t van = 1;  // first sampled ply (1: the position after White's first move)
  uint32_t tot = 40;
  uint32_t stap = 1;  // 0 counts as 1
  int kern_van = 2;   // files of the pawn core, a = 0: c to g
  int kern_tot = 6;
  std::size_t max_skeletten = 100;  // unrecognised skeletons kept in the report
};

// "c-g" as the file numbers 2 and 6; a single file ("d") as both ends. None
// for anything else, a range running backwards included.
std::optional<std::pair<int, int>> lees_kern(std::string_view tekst);

// One side's pawns on the core files, as squares ordered by file then rank
// ("c4 d4 e3"); "–" when there are none.
std::string kern_tekst(uint64_t pionnen, int kern_van, int kern_tot);

// Counts games one by one. Not thread-safe: one counter per walk.
class DekkingTelling {
 public:
  DekkingTelling(const Catalogus& catalogus, DekkingOpties opties);

  // One game: its ECO header text and its move-index bytes. A game that ends
  // before its first sampled ply is not counted.
  void partij(std::string_view eco, std::span<const uint8_t> zetten);

  // {"totaal", "parameters", "hoofdgroepen", "structuren", "per_eco",
  // "onherkende_skeletten"}, fields in that fixed order.
  nlohmann::ordered_json rapport() const;

 private:
  struct Groep {
    uint32_t partijen = 0;
    uint32_t gedekt = 0;
    std::map<std::string, uint32_t> structuren;
  };
  struct Skelet {
    uint32_t partijen = 0;
    std::string voorbeeld_fen;
    std::string voorbeeld_eco;
  };

  const Catalogus& catalogus_;
  DekkingOpties opties_;
  Groep totaal_;
  std::map<std::string, Groep> per_eco_;
  std::map<std::pair<std::string, std::string>, Skelet> skeletten_;
};

}  // namespace tutor
