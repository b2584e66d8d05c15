/*
 * Keeps the review state of the candidates: lists those still awaiting a verdict, saves
 * evaluations for them, and stores and counts the user's verdicts and tags. The work is done by
 * the functions taking the engine's database; the overloads taking Db forward to them. Evaluation
 * spans two transactions, a read that hands out keyed copies and a later write that takes the
 * results back, so the write checks each candidate again. User verdicts and tags live in their own
 * tables and leave the candidate record untouched.
 */
#include "store/sacrifice_review.h"

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "store/games_query.h"
#include "store/internal/engine.h"
#include "store/internal/games_table.h"
#include "store/internal/sacrifice_review.h"
#include "store/internal/tables.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"
#include "zelk/write_transaction.h"

namespace store {
namespace {

// The user's verdict of a key in an open `sac_verdict`, none without one.
template <class Table>
Result<std::optional<SacVerdict>> read_user_verdict(const Table& verdicts, uint64_t key) {
  // No entry is different from a stored Pending: the first leaves the engine's verdict in force,
  // the second overrides it.
  auto guard = TRY(verdicts.get(key));
  if (!guard) return std::optional<SacVerdict>();
  return std::optional<SacVerdict>(TRY(decode_sac_verdict(TRY(guard->value()))));
}

// Folds A–Z alone and compares other bytes as they are, so "É" and "é" count as different. Texts
// of unequal length are unequal.
bool equal_ascii_case_blind(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Result<std::vector<KeyedSacrifice>> pending_sacrifices(const zelk::Database& store) {
  auto txn = TRY(store.begin_read());
  auto hits = TRY(txn.open_table(tables::kSacrifices));
  auto verdicts = TRY(txn.open_table(tables::kSacVerdict));
  // Asked once up front, to spare a lookup per candidate when the user has judged nothing.
  const bool any_user_verdict = !verdicts.is_empty();
  std::vector<KeyedSacrifice> out;
  auto range = TRY(hits.iter());
  while (auto row = TRY(range.next())) {
    const uint64_t key = TRY(row->first.value());
    SacrificeHit hit = TRY(decode_sacrifice_hit(TRY(row->second.value())));
    SacVerdict verdict = hit.verdict;
    if (any_user_verdict) {
      // The user's verdict wins whenever there is one. A candidate the engine calls Blunder is
      // listed again if the user set Pending, and one still Pending for the engine is left out if
      // the user set Sacrifice.
      if (auto user = TRY(read_user_verdict(verdicts, key))) verdict = *user;
    }
    if (verdict == SacVerdict::Pending) out.emplace_back(key, std::move(hit));
  }
  return out;
}

// Updates whose candidate is gone or changed are skipped without an error, so success does not
// mean that each one was stored. A failing read or insert returns before the commit.
Result<void> save_sacrifice_evals(const zelk::Database& store, std::span<const KeyedSacrifice> updates) {
  auto txn = TRY(store.begin_write());
  {
    auto hits = TRY(txn.open_table(tables::kSacrifices));
    for (const auto& [key, hit] : updates) {
      // A scan that replaced the candidates since they were read must not
      // get old ones back, nor have a rescanned one overwritten with the
      // old window: only the same candidate, still stored, takes the result.
      bool same_candidate = false;
      {
        auto held = TRY(hits.get(key));
        if (held) {
          // `stored` holds views into the bytes behind `held`, so the comparison has to finish
          // inside this block, before the insert below changes the table. Evaluations and verdict
          // are not compared, as they are what an update brings.
          const SacrificeHitRef stored = TRY(read_sacrifice_hit(TRY(held->value())));
          same_candidate = stored.fen_before == hit.fen_before && stored.fen_after == hit.fen_after &&
                           stored.fen_after_ply == hit.fen_after_ply;
        }
      }
      if (!same_candidate) continue;
      const std::vector<uint8_t> bytes = encode_sacrifice_hit(hit);
      TRY(hits.insert(key, zelk::ByteView(bytes)));
    }
  }
  TRY_VOID(txn.commit());
  return {};
}

// Does not look whether the candidate exists. The entry replaces an earlier one, and Pending is
// stored like the others rather than removing it. Game 3, ply 5 goes under key 3 × 65536 + 5 =
// 196613.
Result<void> set_sacrifice_verdict(const zelk::Database& store, uint32_t game_id, uint16_t ply, SacVerdict verdict) {
  auto txn = TRY(store.begin_write());
  {
    auto verdicts = TRY(txn.open_table(tables::kSacVerdict));
    const std::vector<uint8_t> bytes = encode_sac_verdict(verdict);
    TRY(verdicts.insert(sacrifice_key(game_id, ply), zelk::ByteView(bytes)));
  }
  TRY_VOID(txn.commit());
  return {};
}

// Keeps the first spelling of each tag and the order given: " Trap ", "trap" and "" become just
// "Trap". Each tag is compared with those already kept, so the cost grows with the square of the
// list's length.
std::vector<std::string> normalize_sacrifice_tags(std::span<const std::string> tags) {
  std::vector<std::string> kept;
  for (const std::string& raw : tags) {
    const std::string valid = base::is_valid_utf8(raw) ? raw : base::utf8_lossy(raw);
    // `tag` is a view into `valid`, which must stay alive until the tag is copied into `kept`.
    const std::string_view tag = base::trim(valid);
    if (tag.empty()) continue;
    if (std::ranges::any_of(kept, [&](const std::string& k) { return equal_ascii_case_blind(k, tag); })) continue;
    kept.emplace_back(tag);
  }
  return kept;
}

// Replaces the candidate's whole list rather than adding to it, and returns the list as stored,
// which may differ from the one given.
Result<std::vector<std::string>> set_sacrifice_tags(const zelk::Database& store, uint32_t game_id, uint16_t ply,
                                                    std::span<const std::string> tags) {
  std::vector<std::string> kept = normalize_sacrifice_tags(tags);
  const uint64_t key = sacrifice_key(game_id, ply);
  auto txn = TRY(store.begin_write());
  {
    auto table = TRY(txn.open_table(tables::kSacTags));
    // An empty list removes the entry, so an untagged candidate has no record instead of one with
    // zero tags.
    if (kept.empty()) {
      TRY(table.remove(key));
    } else {
      const std::vector<uint8_t> bytes = encode_tag_list(kept);
      TRY(table.insert(key, zelk::ByteView(bytes)));
    }
  }
  TRY_VOID(txn.commit());
  return kept;
}

Result<std::vector<TagCount>> sacrifice_tag_counts(const zelk::Database& store) {
  // Counted by exact spelling: "Trap" on one candidate and "trap" on another stay two entries,
  // since case is folded only within one candidate's list.
  std::map<std::string, uint64_t> counts;
  {
    auto txn = TRY(store.begin_read());
    auto table = TRY(txn.open_table(tables::kSacTags));
    auto range = TRY(table.iter());
    while (auto row = TRY(range.next())) {
      for (std::string& tag : TRY(decode_tag_list(TRY(row->second.value())))) ++counts[std::move(tag)];
    }
  }
  // Holds the lower-cased text beside the count, so that it is computed once per tag and not in
  // each comparison.
  struct Ranked {
    TagCount count;
    std::string lowered;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(counts.size());
  for (auto& [tag, n] : counts) {
    std::string lowered = lower_text(tag);
    ranked.push_back({TagCount{tag, n}, std::move(lowered)});
  }
  // Largest count first, then alphabetically without regard to case: pin 5, Trap 2, fork 2 gives
  // pin, fork, Trap. The map yields tags in byte order and the sort is stable, so "Trap" stays
  // ahead of "trap" at equal counts.
  std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
    if (a.count.count != b.count.count) return a.count.count > b.count.count;
    return a.lowered < b.lowered;
  });
  std::vector<TagCount> out;
  out.reserve(ranked.size());
  for (Ranked& r : ranked) out.push_back(std::move(r.count));
  return out;
}


// engine_of changes the argument's type, so the call picks the overload above and does not
// recurse; the same holds for the forwarders below.
Result<std::vector<KeyedSacrifice>> pending_sacrifices(const Db& db) { return pending_sacrifices(engine_of(db)); }

Result<void> save_sacrifice_evals(Db& db, std::span<const KeyedSacrifice> updates) {
  return save_sacrifice_evals(engine_of(db), updates);
}

Result<void> set_sacrifice_verdict(Db& db, uint32_t game_id, uint16_t ply, SacVerdict verdict) {
  return set_sacrifice_verdict(engine_of(db), game_id, ply, verdict);
}

Result<std::vector<std::string>> set_sacrifice_tags(Db& db, uint32_t game_id, uint16_t ply,
                                                    std::span<const std::string> tags) {
  return set_sacrifice_tags(engine_of(db), game_id, ply, tags);
}

Result<std::vector<TagCount>> sacrifice_tag_counts(const Db& db) { return sacrifice_tag_counts(engine_of(db)); }

}  // namespace store
