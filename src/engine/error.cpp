#include "engine/error.h"

namespace engine {

std::string Error::text() const {
  switch (code) {
    case ErrorCode::Io: return io.message();
    case ErrorCode::InvalidFen: return detail;
    case ErrorCode::InvalidText: return "tekst voor de engine bevat een regeleinde";
    case ErrorCode::Unresponsive: return "engine reageert niet";
    case ErrorCode::Ended: return "engine is afgesloten";
  }
  return "engine-fout";
}

}  // namespace engine
