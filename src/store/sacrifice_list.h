// Public header of store.
// The filtered sacrifice list and the offer histogram. Both walk every
// stored candidate in key order (game, then ply) in one read transaction,
// test it against a SacFilter (cheapest tests first: the stored verdict,
// tags, material and evaluations before any game record is read), and
// either page the passing candidates, each joined with its effective
// verdict, tags, game header, offered piece, kind and opening, or count
// them per offered piece and square. Writes committed meanwhile are not
// seen and never waited for.
//
// Threads: any number of calls may run at once, beside the scan and the
// review's writes. A call that must replay games (the offered piece, a
// trade pattern, an opening named from the moves) does that part on
// oneTBB's shared pool and blocks its caller until the batch is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/db.h"
#include "store/error.h"
#include "store/sacrifice_records.h"

namespace store {

// The conditions on a candidate; an absent (or false) one lets every
// candidate pass. Texts are compared after full Unicode lower-casing and
// are not trimmed.
struct SacFilter {
  std::optional<SacVerdict> verdict;   // the effective verdict equals it
  std::optional<uint16_t> min_rating;  // the game's lower rating is at least this (no game: 0)
  std::optional<std::string> opening;  // contained in "ECO name" of the game's opening
  std::optional<char32_t> piece;       // the offered piece letter
  std::optional<std::string> kind;     // offer_kind of the offer equals it
  std::optional<std::string> square;   // the offered square equals it
  std::optional<int32_t> eval_before_min, eval_before_max;  // inclusive; no evaluation fails
  std::optional<int32_t> swing_min, swing_max;              // before − after, inclusive; needs both
  std::optional<int32_t> material_min, material_max;        // material_delta_cp, inclusive
  std::optional<std::string> tag;  // contained in one of the candidate's tags
  bool tagged_only = false;        // the candidate has a tag
  std::optional<std::string> trade;  // a trade pattern the window's captures match; no separator: none
  uint64_t offset = 0;               // passing candidates skipped before the page
  uint64_t limit = 500;              // rows at most

  bool operator==(const SacFilter&) const = default;
};

// The filter's inputs as a request gives them, before any checking.
struct SacFilterArgs {
  std::optional<std::string> verdict;
  std::optional<uint16_t> min_rating;
  std::optional<std::string> opening;
  std::optional<std::string> piece;
  std::optional<std::string> kind;
  std::optional<std::string> square;
  std::optional<int32_t> eval_before_min, eval_before_max;
  std::optional<int32_t> swing_min, swing_max;
  std::optional<int32_t> material_min, material_max;
  std::optional<std::string> tag;
  bool tagged_only = false;
  std::optional<std::string> trade;
  uint64_t offset = 0;
  uint64_t limit = 0;
};

// The filter of a request: empty texts count as absent, the verdict is read
// with sac_verdict_from_str (its message is the error), `piece` keeps its
// first character upper-cased when it is a–z, a limit of 0 becomes 500.
base::Result<SacFilter, std::string> sac_filter_from(const SacFilterArgs& args);

// A piece letter as the page sends it: the text's first character,
// upper-cased when it is a–z, any other character kept ("queen" is Q).
// Bytes that are not UTF-8 read as U+FFFD. The text must not be empty.
char32_t piece_letter(std::string_view text);

// One row of the list.
struct SacHitView {
  uint32_t game_id = 0;
  uint16_t ply = 0;
  std::string san;
  int32_t material_delta_cp = 0;
  std::optional<int32_t> eval_before_cp;
  std::optional<int32_t> eval_after_cp;
  std::optional<int64_t> swing_cp;  // before − after, when both are known
  SacVerdict verdict = SacVerdict::Pending;  // the effective verdict
  std::optional<char> piece;                 // none without a stored game or an offer found
  std::optional<std::string> square;
  std::string white, black;  // empty without a stored game
  uint16_t white_elo = 0, black_elo = 0, min_elo = 0;
  std::string eco, opening;
  std::vector<std::string> tags;

  bool operator==(const SacHitView&) const = default;
};

struct SacList {
  std::vector<SacHitView> hits;
  uint64_t total = 0;  // every passing candidate, whatever the page
};

// Passing candidates counted per offered piece and square.
struct OfferCount {
  std::string piece;
  std::string square;
  uint64_t count = 0;
  bool operator==(const OfferCount&) const = default;
};

// The kind of an offer: "licht" (B, N), "pion", "dame", "kwaliteit" (R with
// a net loss of at most 449), "toren" (R, 450 or more), else "overig".
std::string_view offer_kind(char32_t piece, int32_t material_delta_cp);

// One page of the passing candidates in key order, with their total.
Result<SacList> list_sacrifices_filtered(const Db& db, const SacFilter& filter);

// Counts of the passing candidates per (piece, square), largest first, then
// by piece and square bytewise. The filter's piece, square, offset and limit
// are not used; candidates without a stored game, or whose offered piece or
// square is unknown, are not counted.
Result<std::vector<OfferCount>> sacrifice_offer_histogram(const Db& db, const SacFilter& filter);

}  // namespace store
