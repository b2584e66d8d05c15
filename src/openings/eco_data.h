// The built-in ECO catalogue texts, one per letter A..E, each a header line
// "eco<TAB>name<TAB>pgn" and one row per opening. The definition is a source
// file generated from the catalogue data when the build is configured.
#pragma once

#include <array>
#include <string_view>

namespace openings {

extern const std::array<std::string_view, 5> kEcoTexts;

}  // namespace openings
