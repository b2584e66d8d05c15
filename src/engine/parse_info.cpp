// Reading one "info" line of a UCI engine into an Eval. Words are separated
// by runs of Unicode white space; keywords match exactly; a keyword takes
// the words its rule names and every other word is passed over on its own,
// so the fields engines add ("nodes", "time", "hashfull", "currmove", bound
// words) never derail the scan.
#include <limits>
#include <type_traits>

#include "base/unicode.h"
#include "engine/engine.h"
#include "engine/words.h"

namespace engine {

namespace {

// A decimal number with an optional leading "+" (and "-" for signed types),
// digits only, fitting T; nothing otherwise.
template <class T>
std::optional<T> read_number(std::string_view word) {
  bool negative = false;
  if (!word.empty() && word.front() == '+') {
    word.remove_prefix(1);
  } else if (std::is_signed_v<T> && !word.empty() && word.front() == '-') {
    negative = true;
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if constexpr (std::is_signed_v<T>) {
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<T>::max()) + 1 : uint64_t(std::numeric_limits<T>::max());
    if (magnitude > limit) return std::nullopt;
    return negative ? static_cast<T>(-static_cast<int64_t>(magnitude)) : static_cast<T>(magnitude);
  } else {
    if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

}  // namespace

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
      e.depth = v ? read_number<uint8_t>(*v).value_or(0) : 0;
    } else if (w == "seldepth") {
      auto v = next(i);
      e.seldepth = v ? read_number<uint8_t>(*v).value_or(0) : 0;
    } else if (w == "multipv") {
      auto v = next(i);
      e.multipv = v ? read_number<uint8_t>(*v).value_or(1) : 1;
    } else if (w == "nps") {
      auto v = next(i);
      e.nps = v ? read_number<uint64_t>(*v).value_or(0) : 0;
    } else if (w == "score") {
      auto kind = next(i);
      if (kind == "cp" || kind == "mate") {
        auto v = next(i);
        std::optional<int32_t> value = v ? read_number<int32_t>(*v) : std::nullopt;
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
