// Reading one "info" line of a UCI engine into an Eval. Words are separated
// by runs of Unicode white space; keywords match exactly; a keyword takes
// the words its rule names and every other word is passed over on its own,
// so the fields engines add ("nodes", "time", "hashfull", "currmove", bound
// words) never derail the scan.
#include "base/number.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "engine/words.h"

namespace engine {

std::optional<Eval> parse_info(std::string_view line, uint64_t generation) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  const std::vector<std::string_view> words = split_words(line);
  Eval e;
  e.generation = generation;
  bool scored = false;
  // The word after position i, if any; consumed by the caller's rule.
  auto next = [&](std::size_t& i) -> std::optional<std::string_view> {
    if (i + 1 >= words.size()) return std::nullopt;
    return words[++i];
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "depth") {
      auto v = next(i);
      e.depth = v ? base::decimal<uint8_t>(*v).value_or(0) : 0;
    } else if (w == "seldepth") {
      auto v = next(i);
      e.seldepth = v ? base::decimal<uint8_t>(*v).value_or(0) : 0;
    } else if (w == "multipv") {
      auto v = next(i);
      e.multipv = v ? base::decimal<uint8_t>(*v).value_or(1) : 1;
    } else if (w == "nps") {
      auto v = next(i);
      e.nps = v ? base::decimal<uint64_t>(*v).value_or(0) : 0;
    } else if (w == "score") {
      auto kind = next(i);
      if (kind == "cp" || kind == "mate") {
        auto v = next(i);
        std::optional<int32_t> value = v ? base::decimal<int32_t>(*v) : std::nullopt;
        // "mate 0": the side to move is mated already. Zero has no sign, and
        // everyone downstream tells the winner by the sign (after turning
        // the score to White's side by multiplying with ±1), where 0 reads
        // as White being mated whoever is to move. Read it as the nearest
        // losing distance instead, so it always reads as the side to move
        // being mated.
        if (*kind == "mate" && value == 0) value = -1;
        (*kind == "cp" ? e.cp : e.mate) = value;
        scored = true;
      }
    } else if (w == "pv") {
      e.pv.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
  }
  if (!scored) return std::nullopt;
  return e;
}

}  // namespace engine
