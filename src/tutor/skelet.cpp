/*
 * Turns the text lists of a side's pawn requirements into bit masks, and a FEN into the two pawn
 * sets those masks are tested against. A list entry becomes squares or files, and the first text
 * that can't be read ends the compile with an error. White and Black go through the same code one
 * after the other, and the two results make up one matcher.
 */
#include "tutor/skelet.h"

#include <optional>
#include <string>

#include "base/unicode.h"
#include "rules/fen.h"

namespace tutor {
namespace {

// Bits 0, 8, ... 56. A shift by 0 to 7 moves the column to another file without crossing into a
// neighbouring one: "c" shifts by 2 and gives bits 2, 10, ... 58.
constexpr uint64_t kFileA = 0x0101010101010101ULL;

// "d4": exactly a lower-case file letter and a rank digit.
bool read_square(std::string_view s, uint64_t& bit) {
  if (s.size() != 2 || s[0] < 'a' || s[0] > 'h' || s[1] < '1' || s[1] > '8') return false;
  // "d4" gives 3 * 8 + 3 = bit 27. The 64-bit one is needed because the shift goes up to 63.
  bit = uint64_t{1} << ((s[1] - '1') * 8 + (s[0] - 'a'));
  return true;
}

bool read_file(std::string_view s, uint64_t& mask) {
  if (s.size() != 1 || s[0] < 'a' || s[0] > 'h') return false;
  mask = kFileA << (s[0] - 'a');
  return true;
}

// Calls f on each "|"-separated part of `entry`, trimmed; stops at the
// first part f refuses and answers it.
template <class F>
std::optional<std::string_view> for_each_part(std::string_view entry, F&& f) {
  // An empty entry, or a bar at the end, still hands f an empty part, so such text is refused by
  // the readers and not skipped.
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = entry.find('|', start);
    std::string_view part = base::trim(entry.substr(start, bar == std::string_view::npos ? entry.npos : bar - start));
    if (!f(part)) return part;
    if (bar == std::string_view::npos) return std::nullopt;
    start = bar + 1;
  }
}

}  // namespace

base::Result<ZijdeMasker, TutorError> compile_zijde(std::string_view id, const PionEisen& eisen) {
  ZijdeMasker out;
  for (const std::string& entry : eisen.aanwezig) {
    // The squares of one entry are alternatives: "d4|e4" sets bits 27 and 28 in one mask, which a
    // pawn on either square satisfies.
    uint64_t mask = 0;
    auto bad = for_each_part(entry, [&](std::string_view part) {
      uint64_t bit;
      if (!read_square(part, bit)) return false;
      mask |= bit;
      return true;
    });
    if (bad) return base::fail(TutorError::ongeldig_veld(std::string(id), std::string(*bad)));
    out.aanwezig_maskers.push_back(mask);
  }
  for (const std::string& entry : eisen.afwezig_lijnen) {
    std::vector<uint64_t> groep;
    auto bad = for_each_part(entry, [&](std::string_view part) {
      uint64_t mask;
      if (!read_file(part, mask)) return false;
      groep.push_back(mask);
      return true;
    });
    if (bad) return base::fail(TutorError::ongeldige_lijn(std::string(id), std::string(*bad)));
    // A group of one file leaves no choice, so it means the same as forbidding that file and costs
    // no extra loop in passes(). Larger groups must stay apart, since merging them would forbid
    // all their files.
    if (groep.size() == 1)
      out.verboden_masker |= groep[0];
    else
      out.lijn_groepen.push_back(std::move(groep));
  }
  // Entries here have no alternatives: "d4|e4" is not split and fails as a whole.
  for (const std::string& entry : eisen.afwezig_velden) {
    std::string_view veld = base::trim(entry);
    uint64_t bit;
    if (!read_square(veld, bit)) return base::fail(TutorError::ongeldig_veld(std::string(id), std::string(veld)));
    out.verboden_masker |= bit;
  }
  return out;
}

base::Result<SkeletMatcher, TutorError> SkeletMatcher::compile(std::string_view id, const Zijden<PionEisen>& pionnen) {
  SkeletMatcher m;
  m.wit = TRY(compile_zijde(id, pionnen.wit));
  m.zwart = TRY(compile_zijde(id, pionnen.zwart));
  return m;
}

base::Result<std::pair<uint64_t, uint64_t>, TutorError> pion_bitboards(std::string_view fen) {
  auto pos = rules::parse_fen(fen);
  if (!pos) return base::fail(TutorError::fen(std::string(fen)));
  const rules::Board& board = pos->board();
  return std::pair{board.pieces_of(rules::Color::White, rules::Role::Pawn).bits,
                   board.pieces_of(rules::Color::Black, rules::Role::Pawn).bits};
}

}  // namespace tutor
