// The built-in catalogue files, compiled into the program: a source file
// generated at build time from catalog/structures/*.toml and
// catalog/tabiyas/*.toml holds their texts.
#pragma once

#include <span>
#include <string_view>

namespace tutor {

struct EmbeddedFile {
  std::string_view bestand;  // file name, e.g. "carlsbad.toml"
  std::string_view tekst;    // the file's TOML text
};

// The structure entries, sorted by file name; each file is named `<id>.toml`.
extern const std::span<const EmbeddedFile> EMBEDDED;

// The tabiya files, in their fixed catalogue order (caro-kann.toml first).
extern const std::span<const EmbeddedFile> EMBEDDED_TABIYAS;

}  // namespace tutor
