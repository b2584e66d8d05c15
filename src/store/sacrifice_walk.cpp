/*
 * Walks stored sacrifice candidates in key order and hands them out in batches, each joined with
 * its game, the user's verdict and tags, and the derived values asked for. fill() reads rows on
 * the calling thread and drops those failing the verdict, tag or number tests; work_out() then
 * computes labels, offers and trade matches in a background task with parallel loops. Two batches
 * alternate, so next() fills one while the other is worked out. The table cursors move forward
 * only with the candidate range, which split_keys() can divide so that several walks share a
 * table.
 */
#include "store/internal/sacrifice_walk.h"

#include <algorithm>
#include <utility>

#include <tbb/parallel_for.h>

#include "openings/catalog.h"
#include "store/games_query.h"
#include "store/internal/games_table.h"
#include "store/internal/tables.h"
#include "store/records.h"

namespace store::sacrifice_walk {
namespace {

constexpr char32_t upper_ascii(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lower_text(*text);
}

// Both limits are inclusive, and an absent one does not restrict.
bool within(int64_t v, const std::optional<int32_t>& lo, const std::optional<int32_t>& hi) {
  return (!lo || v >= *lo) && (!hi || v <= *hi);
}

}  // namespace

// The filter's texts are lower-cased once here, so that the per-candidate tests need to lower only
// the stored side. The piece goes the other way, to upper case: q becomes Q.
Prepared::Prepared(const SacFilter& filter)
    : f(filter),
      tag(lowered(filter.tag)),
      opening(lowered(filter.opening)),
      kind(lowered(filter.kind)),
      square(lowered(filter.square)) {
  if (filter.trade) pattern = core::parse_trade(*filter.trade);
  if (filter.piece) piece = upper_ascii(*filter.piece);
}

bool Prepared::numbers_pass(int32_t material, std::optional<int32_t> eval_before,
                            std::optional<int32_t> eval_after) const {
  if (!within(material, f.material_min, f.material_max)) return false;
  // A candidate without an engine evaluation fails as soon as either limit is set, but passes when
  // neither is.
  if (f.eval_before_min || f.eval_before_max) {
    if (!eval_before || !within(*eval_before, f.eval_before_min, f.eval_before_max)) return false;
  }
  if (f.swing_min || f.swing_max) {
    const auto swing = swing_of(eval_before, eval_after);
    if (!swing || !within(*swing, f.swing_min, f.swing_max)) return false;
  }
  return true;
}

bool Prepared::tags_pass(const std::vector<std::string>& tags) const {
  if (f.tagged_only && tags.empty()) return false;
  if (!tag) return true;
  // The filter's tag may match anywhere inside a stored one: "fork" finds "Knight Fork".
  return std::ranges::any_of(tags, [&](const std::string& t) { return lower_text(t).find(*tag) != std::string::npos; });
}

bool Prepared::any_condition() const {
  return f.verdict || f.min_rating || opening || piece || kind || square || f.eval_before_min || f.eval_before_max ||
         f.swing_min || f.swing_max || f.material_min || f.material_max || tag || f.tagged_only || pattern;
}

std::optional<int64_t> swing_of(std::optional<int32_t> eval_before, std::optional<int32_t> eval_after) {
  if (!eval_before || !eval_after) return std::nullopt;
  // Widened before subtracting, since the difference of two 32-bit values may not fit in 32 bits.
  // A fall from 50 to -120 gives a swing of 170.
  return int64_t{*eval_before} - int64_t{*eval_after};
}

OpeningLabel make_label(std::string eco, std::string name) {
  // Must be built before eco and name are moved from below.
  std::string lowered = lower_text(eco + " " + name);
  return OpeningLabel{std::move(eco), std::move(name), std::move(lowered)};
}

const OpeningLabel& no_label() {
  static const OpeningLabel empty{"", "", " "};
  // The lowered text is a single space because make_label() yields the same for two empty parts.
  return empty;
}

// The opening recognised from the moves wins; the game's recorded eco and opening serve only when
// the moves match nothing.
OpeningLabel label_from_record(std::span<const uint8_t> moves, std::string_view eco, std::string_view opening) {
  if (auto named = openings::classify(moves)) return make_label(std::move(named->eco), std::move(named->name));
  return make_label(std::string(eco), std::string(opening));
}

// The game id forms the high part of a candidate key, so the two tables keyed by game start at
// that id and the two keyed by candidate at the key itself.
Result<SideTables> SideTables::open(const zelk::ReadTransaction& txn, uint64_t from) {
  auto games = TRY(txn.open_table(tables::kGames));
  auto classes = TRY(txn.open_table(tables::kOpeningClass));
  auto verdicts = TRY(txn.open_table(tables::kSacVerdict));
  auto tags = TRY(txn.open_table(tables::kSacTags));
  // A cursor steps from where its range starts up to the first id asked, so
  // a walk that begins far into the table starts its cursors there.
  const auto game_from = zelk::RangeBounds::from(zelk::Value<uint32_t>::as_bytes(sacrifice_key_game(from)));
  const auto key_from = zelk::RangeBounds::from(zelk::Value<uint64_t>::as_bytes(from));
  return SideTables{GameCursor(TRY(games.range(game_from))), GameCursor(TRY(classes.range(game_from))),
                    KeyCursor(TRY(verdicts.range(key_from))), KeyCursor(TRY(tags.range(key_from)))};
}

// The user's stored verdict replaces the recorded one, even when it is pending.
Result<SacVerdict> SideTables::verdict(uint64_t key, SacVerdict recorded) {
  auto* entry = TRY(verdicts.find(key));
  if (!entry) return recorded;
  return TRY(decode_sac_verdict(TRY(entry->second.value())));
}

Result<std::vector<std::string>> SideTables::tag_list(uint64_t key) {
  auto* entry = TRY(tags.find(key));
  if (!entry) return std::vector<std::string>();
  return TRY(decode_tag_list(TRY(entry->second.value())));
}

Result<std::optional<GameSummary>> SideTables::game(uint32_t id) {
  auto* entry = TRY(games.find(id));
  if (!entry) return std::optional<GameSummary>();
  return std::optional<GameSummary>(TRY(read_game_summary(TRY(entry->second.value()))));
}

Result<std::optional<OpeningLabel>> SideTables::classification(uint32_t id) {
  auto* entry = TRY(classes.find(id));
  if (!entry) return std::optional<OpeningLabel>();
  OpeningClass c = TRY(decode_opening_class(TRY(entry->second.value())));
  return std::optional<OpeningLabel>(make_label(std::move(c.eco), std::move(c.name)));
}

const OpeningLabel& BatchGame::label() const {
  if (classified) return *classified;
  if (from_moves) return *from_moves;
  return no_label();
}

Result<BatchWalk> BatchWalk::open(const zelk::ReadTransaction& txn, const Prepared& p, BatchNeeds needs,
                                  const KeySpan& span) {
  auto hits = TRY(txn.open_table(tables::kSacrifices));
  const zelk::ByteString from = zelk::Value<uint64_t>::as_bytes(span.from);
  const auto bounds = span.to ? zelk::RangeBounds::between(from, zelk::Value<uint64_t>::as_bytes(*span.to))
                              : zelk::RangeBounds::from(from);
  return BatchWalk(TRY(hits.range(bounds)), TRY(SideTables::open(txn, span.from)), p, needs);
}

// Divides the key range, not the rows, into equal parts, so spans may hold very different numbers
// of candidates, or none. With keys from 100 to 109 and three parts, the width is 10 and the spans
// start at 100, 103 and 106.
Result<std::vector<KeySpan>> split_keys(const zelk::ReadTransaction& txn, size_t parts) {
  auto hits = TRY(txn.open_table(tables::kSacrifices));
  auto ends = TRY(hits.iter());
  auto front = TRY(ends.next());
  if (!front) return std::vector<KeySpan>();
  const uint64_t first = TRY(front->first.value());
  auto back = TRY(ends.next_back());  // none when the table holds one key
  const uint64_t last = back ? TRY(back->first.value()) : first;
  // Keys have 48 bits, so the width times a part number stays in range.
  const uint64_t width = last - first + 1;
  // At least one part, and no more than there are key values, so that no span has zero width.
  parts = static_cast<size_t>(std::clamp<uint64_t>(parts, 1, width));
  std::vector<KeySpan> spans;
  for (size_t k = 0; k < parts; ++k) {
    KeySpan span{first + width * k / parts, std::nullopt};
    // The last span stays open-ended; each other one ends where the next begins.
    if (k + 1 < parts) span.to = first + width * (k + 1) / parts;
    spans.push_back(span);
  }
  return spans;
}

BatchWalk::BatchWalk(zelk::Range<uint64_t, zelk::Bytes> range, SideTables side, const Prepared& p, BatchNeeds needs)
    : range_(std::move(range)),
      side_(std::move(side)),
      p_(p),
      needs_(needs),
      batches_{std::make_unique<Batch>(), std::make_unique<Batch>()},
      working_(std::make_unique<tbb::task_group>()) {}

BatchWalk::~BatchWalk() {
  // A moved-from walk has no task group. Otherwise the running task must end first, as it uses
  // this object and its batch.
  if (working_) wait();
}

void BatchWalk::wait() {
  if (!busy_) return;
  working_->wait();
  busy_ = false;
}

// Returns a span that stays valid until clear(). Blocks before in_use_ hold data, those after it
// are empty spares kept for reuse.
std::span<const uint8_t> ByteArena::copy(std::span<const uint8_t> bytes) {
  if (in_use_ == 0 || blocks_[in_use_ - 1].capacity() - blocks_[in_use_ - 1].size() < bytes.size()) {
    if (in_use_ == blocks_.size() || blocks_[in_use_].capacity() < bytes.size()) {
      std::vector<uint8_t> block;
      block.reserve(std::max(kBlock, bytes.size()));
      // A spare that is too small is pushed back, not lost. Inserting moves the vector objects but
      // not their buffers, so spans already handed out still hold.
      blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(in_use_), std::move(block));
    }
    ++in_use_;
  }
  std::vector<uint8_t>& block = blocks_[in_use_ - 1];
  const size_t at = block.size();
  block.insert(block.end(), bytes.begin(), bytes.end());  // within the reserved room: nothing moves
  return std::span<const uint8_t>(block.data() + at, bytes.size());
}

void ByteArena::clear() {
  // Clearing keeps each block's capacity, so the next filling can do without new allocations.
  for (size_t i = 0; i < in_use_; ++i) blocks_[i].clear();
  in_use_ = 0;
}

Result<void> BatchWalk::read_game(Batch& b, uint32_t id) {
  BatchGame& g = b.games.emplace_back();
  g.id = id;
  g.classified = TRY(side_.classification(id));
  auto* entry = TRY(side_.games.find(id));
  // The bytes are copied into the batch's arena so that the decoded record does not depend on the
  // cursor's row, which moves on.
  if (entry) g.record = TRY(read_game_summary(b.bytes.copy(TRY(entry->second.value()))));
  return {};
}

Result<void> BatchWalk::fill(Batch& b) {
  b.items.clear();
  b.games.clear();
  b.bytes.clear();
  // Stops short of kBatch only at the end of the range, so an empty batch means that the walk is
  // over.
  while (!done_ && b.items.size() < kBatch) {
    auto row = TRY(range_.next());
    if (!row) {
      done_ = true;
      break;
    }
    const uint64_t key = TRY(row->first.value());
    const SacrificeHitRef hit = TRY(read_sacrifice_hit(b.bytes.copy(TRY(row->second.value()))));
    SacVerdict verdict = hit.verdict;
    // Looked up only when asked for or filtered on; otherwise the item carries the recorded
    // verdict.
    if (needs_.verdict || p_.f.verdict) verdict = TRY(side_.verdict(key, hit.verdict));
    if (p_.f.verdict && verdict != *p_.f.verdict) continue;
    std::vector<std::string> tags;
    if (needs_.tags || p_.f.tagged_only || p_.tag) tags = TRY(side_.tag_list(key));
    if (!p_.tags_pass(tags) || !p_.numbers_pass(hit.material_delta_cp, hit.eval_before_cp, hit.eval_after_cp)) {
      continue;
    }
    // Key order keeps a game's candidates together, so comparing with the last game is enough. A
    // game split across two batches is read once for each.
    if (b.games.empty() || b.games.back().id != hit.game_id) TRY_VOID(read_game(b, hit.game_id));
    BatchItem& item = b.items.emplace_back();
    item.key = key;
    item.hit = hit;
    item.verdict = verdict;
    item.tags = std::move(tags);
    // Relies on b.games keeping its elements in place while later games are added.
    item.game = &b.games.back();
  }
  return {};
}

// The returned items stay valid until the next call, which refills their batch; an empty list
// marks the end.
Result<const std::vector<BatchItem>*> BatchWalk::next() {
  if (!started_) {
    started_ = true;
    TRY_VOID(fill(*batches_[ahead_]));
    busy_ = true;
    working_->run([this, b = batches_[ahead_].get()] { work_out(*b); });
  }
  // The batch handed out last time is done with: it takes the next
  // candidates while the one ahead is worked out.
  Batch& other = *batches_[1 - ahead_];
  // Runs beside work_out() on the other batch. Only fill() touches the range and the side tables,
  // so the two share no changing state.
  auto filled = fill(other);
  // Comes before the error check, so that no task is still running when a failure is returned.
  wait();
  if (!filled) return base::fail(std::move(filled).error());
  const size_t ready = ahead_;
  ahead_ = 1 - ahead_;
  if (!other.items.empty()) {
    busy_ = true;
    working_->run([this, b = &other] { work_out(*b); });
  }
  return &batches_[ready]->items;
}

void BatchWalk::work_out(Batch& b) {
  // Games and candidates that fail the rating test are left out: that test
  // drops them whatever else they pass.
  auto rated = [&](const BatchGame& g) { return !p_.f.min_rating || g.lower_rating() >= *p_.f.min_rating; };
  if (needs_.labels) {
    tbb::parallel_for(size_t{0}, b.games.size(), [&](size_t i) {
      BatchGame& g = b.games[i];
      // A stored classification takes precedence in label(), so working out another would be
      // wasted.
      if (g.record && !g.classified && rated(g)) {
        g.from_moves = label_from_record(g.record->moves, g.record->eco, g.record->opening);
      }
    });
  }
  if (!needs_.offer && !needs_.trade) return;
  tbb::parallel_for(size_t{0}, b.items.size(), [&](size_t i) {
    BatchItem& item = b.items[i];
    if (!item.game->record || !rated(*item.game)) return;
    const SacrificeHitRef& h = item.hit;
    const std::span<const uint8_t> moves = item.game->record->moves;
    // White moves on odd plies: ply 23 is White's, ply 24 Black's.
    if (needs_.offer) item.offer = core::offer_piece_square(h.fen_before, moves, h.ply, h.ply % 2 == 1);
    if (needs_.trade && p_.pattern) {
      const auto captures = core::window_captures(moves, h.ply, h.fen_after_ply, h.ply % 2);
      item.trade_ok = core::trade_matches(*p_.pattern, captures.given, captures.received);
    }
  });
}

}  // namespace store::sacrifice_walk
