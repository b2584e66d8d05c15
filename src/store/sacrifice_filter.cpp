// Building a SacFilter from a request's values, and the kind of an offer.
#include <utility>

#include "base/unicode.h"
#include "store/sacrifice_list.h"

namespace store {
namespace {

// Treats an empty string like an absent one, so a blank request value sets no condition.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

constexpr char32_t upper_ascii(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

}  // namespace

// Takes the first code point, with a to z raised to upper case: "knight" gives 'K'. Invalid UTF-8
// is repaired before decoding. sac_filter_from() calls it only with non-empty text.
char32_t piece_letter(std::string_view text) {
  const std::string valid = base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
  size_t pos = 0;
  return upper_ascii(base::next_code_point(valid, pos));
}

base::Result<SacFilter, std::string> sac_filter_from(const SacFilterArgs& args) {
  SacFilter f;
  // The one conversion that can fail: an error here ends the call without a filter.
  if (auto verdict = non_empty(args.verdict)) f.verdict = TRY(sac_verdict_from_str(*verdict));
  if (auto piece = non_empty(args.piece)) f.piece = piece_letter(*piece);
  f.opening = non_empty(args.opening);
  f.kind = non_empty(args.kind);
  f.square = non_empty(args.square);
  f.tag = non_empty(args.tag);
  f.trade = non_empty(args.trade);
  f.min_rating = args.min_rating;
  f.eval_before_min = args.eval_before_min;
  f.eval_before_max = args.eval_before_max;
  f.swing_min = args.swing_min;
  f.swing_max = args.swing_max;
  f.material_min = args.material_min;
  f.material_max = args.material_max;
  f.tagged_only = args.tagged_only;
  f.offset = args.offset;
  // A limit of 0 means the default page of 500 rows, not an empty page.
  f.limit = args.limit == 0 ? 500 : args.limit;
  return f;
}

std::string_view offer_kind(char32_t piece, int32_t material_delta_cp) {
  switch (upper_ascii(piece)) {
    case U'B': case U'N': return "licht";
    case U'P': return "pion";
    case U'Q': return "dame";
    // A rook's kind depends on the material change: -200 or -449 gives "kwaliteit", -450 or -500
    // gives "toren".
    case U'R': return material_delta_cp >= -449 ? "kwaliteit" : "toren";
    default: return "overig";
  }
}

}  // namespace store
