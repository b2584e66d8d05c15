/*
 * Builds the message for a failure from the fields that its kind fills.
 */
#include "tutor/error.h"

#include <fmt/format.h>

namespace tutor {

std::string TutorError::text() const {
  switch (kind) {
    case Kind::Fen: return fmt::format("ongeldige FEN '{}'", tekst);
    case Kind::OngeldigVeld:
      return fmt::format("structuur '{}': ongeldig veld '{}' (verwacht bv. \"d4\" of \"e2|e3\")", id, tekst);
    case Kind::OngeldigeLijn: return fmt::format("structuur '{}': ongeldige lijn '{}' (verwacht a..h)", id, tekst);
    case Kind::DubbeleId: return fmt::format("dubbele structuur-id '{}'", id);
    case Kind::Io:
    case Kind::Toml: return fmt::format("{}: {}", pad, bron);
  }
  // Every declared kind returns above; a new one without its own case would end here with an empty
  // message.
  return {};
}

}  // namespace tutor
