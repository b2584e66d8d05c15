/*
 * Lists the stored sacrifice candidates that pass a filter, and counts their offers by piece and
 * square, each call within one read snapshot. list_sacrifices_filtered() chooses between two
 * walks: one over the candidates that reads a game record only for rows of the page, and one
 * through BatchWalk when a test needs the game. Both give the total beside the page cut out by
 * offset and limit, and build their rows with row_of(). The histogram runs several BatchWalks over
 * separate key spans and then merges their counts.
 */
#include "store/sacrifice_list.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/side_by_side.h"
#include "core/offer_patterns.h"
#include "store/internal/engine.h"
#include "store/internal/sacrifice_list.h"
#include "store/internal/sacrifice_walk.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"

namespace store {
namespace {

using namespace sacrifice_walk;

// From this many candidates on, the histogram walks stretches of keys side
// by side; below it one walk is quicker than starting several.
constexpr uint64_t kSplitHistogramFrom = 2 * BatchWalk::kBatch;

// Changes A to Z only and leaves other bytes alone, so UTF-8 text stays intact. The square test
// lowers just the offer's side, so the filter's square has to be in lower case already.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return out;
}

// The tests on the offered piece, square and kind; an offer that was not
// found fails each of them.
bool offer_passes(const Prepared& p, const std::optional<core::OfferedPiece>& offer, int32_t material) {
  // Piece and square are tested apart, since an offer can have one without the other.
  const bool piece = offer && offer->piece;
  if (p.piece && (!piece || char32_t(*offer->piece) != *p.piece)) return false;
  // The kind follows from piece and material together: a rook at -300 is "kwaliteit" and fails a
  // filter for "toren".
  if (p.kind && (!piece || offer_kind(*offer->piece, material) != *p.kind)) return false;
  if (p.square && (!offer || !offer->square || ascii_lower(*offer->square) != *p.square)) return false;
  return true;
}

// The names are views into the game record, so this must not outlive the record it was made from;
// row_of() copies them into the row.
struct RowGame {
  std::string_view white, black;
  uint16_t white_elo = 0, black_elo = 0;
};

// Takes over the move text and the tags, and works out the swing from the two evaluations. A null
// `game` leaves names and ratings at their defaults.
SacHitView row_of(SacrificeHit&& hit, SacVerdict verdict, std::vector<std::string>&& tags, const RowGame* game,
                  const core::OfferedPiece& offer, const OpeningLabel& label) {
  SacHitView v;
  v.game_id = hit.game_id;
  v.ply = hit.ply;
  v.san = std::move(hit.san);
  v.material_delta_cp = hit.material_delta_cp;
  v.eval_before_cp = hit.eval_before_cp;
  v.eval_after_cp = hit.eval_after_cp;
  v.swing_cp = swing_of(hit.eval_before_cp, hit.eval_after_cp);
  v.verdict = verdict;
  v.piece = offer.piece;
  v.square = offer.square;
  if (game) {
    v.white = std::string(game->white);
    v.black = std::string(game->black);
    v.white_elo = game->white_elo;
    v.black_elo = game->black_elo;
    v.min_elo = std::min(v.white_elo, v.black_elo);
  }
  v.eco = label.eco;
  v.opening = label.name;
  v.tags = std::move(tags);
  return v;
}

// The list when no test needs a game's record: one pass, the record read
// only for the rows.
Result<SacList> list_without_games(const zelk::ReadTransaction& txn, const Prepared& p, bool filtered) {
  const SacFilter& filter = p.f;
  auto hits = TRY(txn.open_table(tables::kSacrifices));
  SideTables side = TRY(SideTables::open(txn));
  SacList out;
  auto range = TRY(hits.iter());
  if (!filtered) {
    // Every candidate passes: only the page's candidates are read.
    out.total = hits.len();
    // Skipped rows are stepped over without being decoded; the loop ends early when the offset
    // lies past the last row.
    for (uint64_t skipped = 0; skipped < filter.offset; ++skipped) {
      if (!TRY(range.next())) break;
    }
  }
  while (auto row = TRY(range.next())) {
    // The total is already known without a filter, so the walk can stop at a full page. With a
    // filter it has to run to the end to finish the count.
    if (!filtered && out.hits.size() >= filter.limit) break;
    const uint64_t key = TRY(row->first.value());
    const SacrificeHitRef hit = TRY(read_sacrifice_hit(TRY(row->second.value())));
    const SacVerdict verdict = TRY(side.verdict(key, hit.verdict));
    // Tested before the tags are read, so a candidate with the wrong verdict costs no tag lookup.
    if (filter.verdict && verdict != *filter.verdict) continue;
    std::vector<std::string> tags = TRY(side.tag_list(key));
    if (!p.tags_pass(tags) || !p.numbers_pass(hit.material_delta_cp, hit.eval_before_cp, hit.eval_after_cp)) {
      continue;
    }
    std::optional<OpeningLabel> classified;
    // Tells "not looked up yet" from "looked up, none found"; `classified` is empty in both cases,
    // and without this flag the second would be looked up again.
    bool class_read = false;
    if (p.opening) {
      // Only classifications count here: the database is classified.
      classified = TRY(side.classification(hit.game_id));
      class_read = true;
      if ((classified ? *classified : no_label()).lowered.find(*p.opening) == std::string::npos) continue;
    }
    if (filtered) {
      ++out.total;
      // The total is raised before the page is cut: with offset 10 and limit 5, the 11th to 15th
      // passing candidates become rows and later ones are only counted.
      if (out.total <= filter.offset || out.hits.size() >= filter.limit) continue;
    }
    if (!class_read) classified = TRY(side.classification(hit.game_id));
    const auto record = TRY(side.game(hit.game_id));
    std::optional<RowGame> game;
    core::OfferedPiece offer;
    OpeningLabel label = classified ? *classified : no_label();
    if (record) {
      game = RowGame{record->white, record->black, record->white_elo, record->black_elo};
      offer = core::offer_piece_square(hit.fen_before, record->moves, hit.ply, hit.ply % 2 == 1);
      // A stored classification wins; the label is taken from the record only without one, and
      // with neither the row keeps no_label().
      if (!classified) label = label_from_record(record->moves, record->eco, record->opening);
    }
    out.hits.push_back(row_of(hit.to_hit(), verdict, std::move(tags), game ? &*game : nullptr, offer, label));
  }
  return out;
}

// The list when a test needs the games: in batches, the costly parts of the
// tests worked out on all cores, then the tests in the candidates' order.
Result<SacList> list_with_games(const zelk::ReadTransaction& txn, const Prepared& p) {
  const SacFilter& filter = p.f;
  BatchNeeds needs;
  // Asks the walk for the offers, labels and trade tests only where a condition uses them.
  needs.offer = p.kind || p.piece || p.square;
  needs.labels = p.opening.has_value();
  needs.trade = p.pattern.has_value();
  BatchWalk walk = TRY(BatchWalk::open(txn, p, needs));
  SacList out;
  for (;;) {
    const std::vector<BatchItem>& batch = *TRY(walk.next());
    if (batch.empty()) break;
    for (const BatchItem& item : batch) {
      const BatchGame& game = *item.game;
      const SacrificeHitRef& hit = item.hit;
      // Every test comes before the count, so the total covers just the candidates that pass them
      // all.
      if (needs.offer && !offer_passes(p, item.offer, hit.material_delta_cp)) continue;
      if (filter.min_rating && game.lower_rating() < *filter.min_rating) continue;
      if (p.opening && game.label().lowered.find(*p.opening) == std::string::npos) continue;
      if (p.pattern && (!game.stored() || !item.trade_ok)) continue;
      ++out.total;
      if (out.total <= filter.offset || out.hits.size() >= filter.limit) continue;
      core::OfferedPiece offer;
      std::optional<RowGame> row_game;
      OpeningLabel label = game.label();
      if (const auto& record = game.record) {
        // The walk's offer is reused if it has one; otherwise it is worked out here, for a row of
        // the page only.
        offer = item.offer ? *item.offer : core::offer_piece_square(hit.fen_before, record->moves, hit.ply,
                                                                    hit.ply % 2 == 1);
        row_game = RowGame{record->white, record->black, record->white_elo, record->black_elo};
        // game.label() stands when it came from a classification or from the moves; in the
        // remaining case the record supplies the label.
        if (!game.classified && !game.from_moves) {
          label = label_from_record(record->moves, record->eco, record->opening);
        }
      }
      // The batch is const, so the tags are copied here, not moved as in the other walk.
      out.hits.push_back(row_of(hit.to_hit(), item.verdict, std::vector<std::string>(item.tags),
                                row_game ? &*row_game : nullptr, offer, label));
    }
  }
  return out;
}

}  // namespace

Result<SacList> list_sacrifices_filtered(const zelk::Database& store, const SacFilter& filter) {
  auto txn = TRY(store.begin_read());
  auto meta = TRY(txn.open_table(tables::kMeta));
  const bool classified = TRY(meta_is(meta, meta_keys::kOpeningsClassified, 1));
  const Prepared p(filter);
  // An opening condition needs the games only while the database is not marked as classified. Once
  // reclassify_openings() has set the flag, the stored classifications decide it alone.
  const bool needs_game = p.kind || p.piece || p.square || filter.min_rating || p.pattern || (p.opening && !classified);
  if (needs_game) return list_with_games(txn, p);
  return list_without_games(txn, p, p.any_condition());
}

Result<std::vector<OfferCount>> sacrifice_offer_histogram(const zelk::Database& store, const SacFilter& filter) {
  auto txn = TRY(store.begin_read());
  const Prepared p(filter);
  BatchNeeds needs;
  needs.offer = true;
  needs.labels = p.opening.has_value();
  needs.trade = p.pattern.has_value();
  // The counts use neither verdict nor tags, so the walk need not supply them with its items.
  needs.verdict = false;
  needs.tags = false;
  // Counts add up in any order, so stretches of keys are walked side by
  // side in the one snapshot, each with its own cursors and counts; a walk
  // alone keeps one thread reading while the others work out offers.
  const uint64_t stored = TRY(txn.open_table(tables::kSacrifices)).len();
  // At least one thread is assumed, and each gets four parts: 8 threads make 32. A store exactly
  // at the threshold is already split.
  const size_t parts =
      stored < kSplitHistogramFrom ? 1 : size_t(std::max(1, tbb::this_task_arena::max_concurrency())) * 4;
  const std::vector<KeySpan> spans = TRY(split_keys(txn, parts));
  using Counts = absl::flat_hash_map<std::pair<char, std::string>, uint64_t>;
  // Sized by the spans actually returned, not by `parts`. Each walk writes only its own map, so
  // the counting needs no lock.
  std::vector<Counts> part_counts(spans.size());
  TRY_VOID(base::side_by_side(spans.size(), [&](size_t k) -> Result<void> {
    BatchWalk walk = TRY(BatchWalk::open(txn, p, needs, spans[k]));
    Counts& counts = part_counts[k];
    for (;;) {
      const std::vector<BatchItem>& batch = *TRY(walk.next());
      if (batch.empty()) return {};
      for (const BatchItem& item : batch) {
        const BatchGame& game = *item.game;
        if (!game.stored()) continue;
        if (filter.min_rating && game.lower_rating() < *filter.min_rating) continue;
        if (p.opening && game.label().lowered.find(*p.opening) == std::string::npos) continue;
        if (p.pattern && !item.trade_ok) continue;
        // Both halves form the key of a count, so an offer lacking either is left out.
        if (!item.offer || !item.offer->piece || !item.offer->square) continue;
        if (p.kind && offer_kind(*item.offer->piece, item.hit.material_delta_cp) != *p.kind) continue;
        ++counts[{*item.offer->piece, *item.offer->square}];
      }
    }
  }));
  Counts counts;
  for (Counts& part : part_counts) {
    for (auto& [pair, n] : part) counts[pair] += n;
  }
  std::vector<OfferCount> out;
  out.reserve(counts.size());
  for (auto& [pair, n] : counts) out.push_back(OfferCount{std::string(1, pair.first), pair.second, n});
  // Highest count first, ties by piece and then square. No two entries share both, so the order is
  // fully determined and the hash map's own order never shows: Q g7 with 9 comes before B h7 and N
  // e5 with 7 each.
  std::ranges::sort(out, [](const OfferCount& a, const OfferCount& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.piece != b.piece) return a.piece < b.piece;
    return a.square < b.square;
  });
  return out;
}


Result<SacList> list_sacrifices_filtered(const Db& db, const SacFilter& filter) {
  return list_sacrifices_filtered(engine_of(db), filter);
}

Result<std::vector<OfferCount>> sacrifice_offer_histogram(const Db& db, const SacFilter& filter) {
  return sacrifice_offer_histogram(engine_of(db), filter);
}

}  // namespace store
