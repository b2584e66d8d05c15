// Pawn skeletons: one side's requirements (PionEisen) compiled into 64-bit
// masks once, so that testing a position is a few ANDs and compares with no
// text handling or allocation. Pawn sets use the square numbering of the
// rules module: bit n is the square rank * 8 + file (a1 = 0, h8 = 63).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tutor/error.h"
#include "tutor/records.h"

namespace tutor {

// One compiled side.
struct ZijdeMasker {
  std::vector<uint64_t> aanwezig_maskers;           // each must meet a pawn
  std::vector<std::vector<uint64_t>> lijn_groepen;  // in each, some file must be free of pawns
  uint64_t verboden_masker = 0;                     // no pawn may stand here

  // Whether one colour's pawn set meets these requirements.
  bool passes(uint64_t pawns) const {
    for (uint64_t m : aanwezig_maskers)
      if ((pawns & m) == 0) return false;
    if (pawns & verboden_masker) return false;
    for (const std::vector<uint64_t>& groep : lijn_groepen) {
      bool vrij = false;
      for (uint64_t m : groep) vrij |= (pawns & m) == 0;
      if (!vrij) return false;
    }
    return true;
  }

  friend bool operator==(const ZijdeMasker&, const ZijdeMasker&) = default;
};

// Compiles one side; `id` names the structure in error texts only. The first
// rejected text gives OngeldigVeld or OngeldigeLijn carrying it trimmed.
base::Result<ZijdeMasker, TutorError> compile_zijde(std::string_view id, const PionEisen& eisen);

// Both sides of a structure's skeleton. Read-only once compiled: any number
// of threads may test positions against one matcher at once.
struct SkeletMatcher {
  ZijdeMasker wit;
  ZijdeMasker zwart;

  // White's side first, then Black's; the first error is returned, so an
  // error in White's lists hides any in Black's.
  static base::Result<SkeletMatcher, TutorError> compile(std::string_view id, const Zijden<PionEisen>& pionnen);

  bool matches(uint64_t wit_pionnen, uint64_t zwart_pionnen) const {
    return wit.passes(wit_pionnen) && zwart.passes(zwart_pionnen);
  }
};

// The mirror image of a pawn set: rank r goes to rank 9 - r, files stay.
constexpr uint64_t spiegel(uint64_t pawns) { return __builtin_bswap64(pawns); }

// The colour-reversed test: Black's pawns, mirrored, against White's
// requirements and White's pawns, mirrored, against Black's.
inline bool matches_gespiegeld(const SkeletMatcher& m, uint64_t wit_pionnen, uint64_t zwart_pionnen) {
  return m.matches(spiegel(zwart_pionnen), spiegel(wit_pionnen));
}

// White's and Black's pawn sets of a FEN, or TutorError::Fen quoting the
// text exactly as given.
base::Result<std::pair<uint64_t, uint64_t>, TutorError> pion_bitboards(std::string_view fen);

}  // namespace tutor
