/*
 * Turns query parameters into the settings of a candidate scan or the conditions of the candidate
 * list. Numbers pass one strict digit parser, then a range check for the target type; a text that
 * fails either is treated like a missing parameter, so a default or no condition applies and no
 * error is raised. The list's texts go on unchecked to sac_filter_from, whose verdict check can
 * fail the request.
 */
#include "store/sacrifice_query.h"

#include <limits>

namespace store {
namespace {

// The magnitude and sign of a whole decimal number; none when the text is
// not one or its magnitude passes 64 bits.
struct Parsed {
  uint64_t magnitude = 0;
  bool negative = false;
};

// A sign alone is not a number. A minus that is not allowed stays in the text and fails as a
// non-digit, so even "-0" is refused for unsigned types.
std::optional<Parsed> parse_number(std::string_view text, bool allow_minus) {
  Parsed p;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    p.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because the product could wrap. After 1844674407370955161 a digit
    // 5 still fits and gives the 64-bit maximum; a digit 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (p.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    p.magnitude = p.magnitude * 10 + digit;
  }
  return p;
}

// Refuses what T cannot hold instead of truncating it: for uint16_t "65535" passes, while "65536"
// gives none rather than 0.
template <class T>
std::optional<T> unsigned_number(std::string_view text) {
  const auto p = parse_number(text, false);
  if (!p || p->magnitude > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(p->magnitude);
}

std::optional<std::string_view> value(const QueryValues& query, std::string_view key) {
  const auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string> text(const QueryValues& query, std::string_view key) {
  const auto v = value(query, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// `read` must return an optional, so a missing key and an unreadable number look the same to the
// caller.
template <class Read>
auto number(const QueryValues& query, std::string_view key, Read read) -> decltype(read(std::string_view())) {
  const auto v = value(query, key);
  if (!v) return std::nullopt;
  return read(*v);
}

bool is_exactly(const QueryValues& query, std::string_view key, std::string_view wanted) {
  const auto v = value(query, key);
  return v && *v == wanted;
}

}  // namespace

std::optional<uint16_t> query_u16(std::string_view text) { return unsigned_number<uint16_t>(text); }
std::optional<uint32_t> query_u32(std::string_view text) { return unsigned_number<uint32_t>(text); }
std::optional<uint64_t> query_count(std::string_view text) { return unsigned_number<uint64_t>(text); }

std::optional<int32_t> query_i32(std::string_view text) {
  const auto p = parse_number(text, true);
  if (!p) return std::nullopt;
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not. The
  // sign is applied in 64 bits below because that magnitude does not fit an int32_t.
  const uint64_t limit = p->negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (p->magnitude > limit) return std::nullopt;
  return static_cast<int32_t>(p->negative ? -static_cast<int64_t>(p->magnitude) : static_cast<int64_t>(p->magnitude));
}

SacScanConfig sac_scan_config_from_query(const QueryValues& query) {
  SacScanConfig c;
  // Any other mode, or none, selects the single general floor, and the per-piece parameters are
  // then not read.
  if (is_exactly(query, "mode", "per_piece")) {
    SacThresholds::PerPiece floors;
    floors.pawn = number(query, "pawn_cp", query_i32).value_or(80);
    floors.minor = number(query, "minor_cp", query_i32).value_or(250);
    floors.rook = number(query, "rook_cp", query_i32).value_or(120);
    floors.queen = number(query, "queen_cp", query_i32).value_or(300);
    c.thresholds.value = floors;
  } else {
    c.thresholds.value = SacThresholds::General{number(query, "min_loss_cp", query_i32).value_or(300)};
  }
  c.sustain_plies = number(query, "sustain_plies", query_u32).value_or(4);
  c.already_down_cp = number(query, "already_down_cp", query_i32).value_or(-150);
  c.append = is_exactly(query, "append", "1");
  // piece_letter requires a non-empty text, so an empty parameter has to be dropped here.
  if (const auto piece = value(query, "piece"); piece && !piece->empty()) c.only_piece = piece_letter(*piece);
  if (auto trade = text(query, "trade"); trade && !trade->empty()) c.trade = std::move(trade);
  // On unless the value is exactly "0", the reverse of `append`, which is off unless it is exactly
  // "1".
  c.trade_auto_floor = !is_exactly(query, "trade_auto_floor", "0");
  return c;
}

SacFilterArgs sac_filter_args_from_query(const QueryValues& query) {
  SacFilterArgs a;
  a.verdict = text(query, "verdict");
  a.min_rating = number(query, "min_rating", query_u16);
  a.opening = text(query, "opening");
  a.piece = text(query, "piece");
  a.kind = text(query, "kind");
  a.square = text(query, "square");
  a.eval_before_min = number(query, "eval_before_min", query_i32);
  a.eval_before_max = number(query, "eval_before_max", query_i32);
  a.swing_min = number(query, "swing_min", query_i32);
  a.swing_max = number(query, "swing_max", query_i32);
  a.material_min = number(query, "material_min", query_i32);
  a.material_max = number(query, "material_max", query_i32);
  a.tag = text(query, "tag");
  a.tagged_only = is_exactly(query, "tagged_only", "1");
  a.trade = text(query, "trade");
  a.offset = number(query, "offset", query_count).value_or(0);
  // An explicit "0" stays 0 here; sac_filter_from is what turns it into 500.
  a.limit = number(query, "limit", query_count).value_or(500);
  return a;
}

base::Result<SacFilter, std::string> sac_filter_from_query(const QueryValues& query) {
  return sac_filter_from(sac_filter_args_from_query(query));
}

}  // namespace store
