/*
 * Turns an error into the text for the user: Io asks the system's error code, codes with a reason
 * of their own return `detail`, and the rest give a fixed sentence.
 */
#include "engine/error.h"

namespace engine {

std::string Error::text() const {
  switch (code) {
    case ErrorCode::Io: return io.message();
    case ErrorCode::InvalidFen: return detail;
    case ErrorCode::InvalidText: return "tekst voor de engine bevat een regeleinde";
    case ErrorCode::Unresponsive: return "engine reageert niet";
    case ErrorCode::Ended: return "engine is afgesloten";
    case ErrorCode::Unreadable: return "engine stuurt onleesbare uitvoer";
    case ErrorCode::Stopped: return "engine-opdracht afgebroken";
    case ErrorCode::OptionRefused: return detail;
  }
  return "engine-fout";
}

}  // namespace engine
