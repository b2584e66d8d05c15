#include "store/sacrifice_list.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "core/fen_services.h"
#include "core/offer_patterns.h"
#include "openings/catalog.h"
#include "store/games_query.h"
#include "store/records.h"
#include "store/sacrifice_lookup.h"
#include "store/table_io.h"
#include "store/tables.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"

namespace store {
namespace {

using ClassTable = zelk::ReadOnlyTable<uint32_t, zelk::Bytes>;

constexpr char32_t upper_ascii(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return out;
}

std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lower_text(*text);
}

bool within(int64_t v, const std::optional<int32_t>& lo, const std::optional<int32_t>& hi) {
  return (!lo || v >= *lo) && (!hi || v <= *hi);
}

// The filter's texts lower-cased and its pattern read, once per call.
struct Prepared {
  explicit Prepared(const SacFilter& filter)
      : f(filter),
        tag(lowered(filter.tag)),
        opening(lowered(filter.opening)),
        kind(lowered(filter.kind)),
        square(lowered(filter.square)) {
    if (filter.trade) pattern = core::parse_trade(*filter.trade);
    if (filter.piece) piece = upper_ascii(*filter.piece);
  }

  // The conditions on the candidate's stored numbers.
  bool numbers_pass(const SacrificeHit& hit) const {
    if (!within(hit.material_delta_cp, f.material_min, f.material_max)) return false;
    if (f.eval_before_min || f.eval_before_max) {
      if (!hit.eval_before_cp || !within(*hit.eval_before_cp, f.eval_before_min, f.eval_before_max)) return false;
    }
    if (f.swing_min || f.swing_max) {
      const auto swing = swing_of(hit);
      if (!swing || !within(*swing, f.swing_min, f.swing_max)) return false;
    }
    return true;
  }

  bool tags_pass(const std::vector<std::string>& tags) const {
    if (f.tagged_only && tags.empty()) return false;
    if (tag) {
      return std::ranges::any_of(tags, [&](const std::string& t) { return lower_text(t).find(*tag) != std::string::npos; });
    }
    return true;
  }

  static std::optional<int64_t> swing_of(const SacrificeHit& hit) {
    if (!hit.eval_before_cp || !hit.eval_after_cp) return std::nullopt;
    return int64_t{*hit.eval_before_cp} - int64_t{*hit.eval_after_cp};
  }

  const SacFilter& f;
  std::optional<std::string> tag, opening, kind, square;
  std::optional<core::TradePattern> pattern;
  std::optional<char32_t> piece;
};

struct OpeningLabel {
  std::string eco;
  std::string name;
  std::string lowered;  // "eco name", lower-cased
};

// The game behind the candidates of one game id, read on first need.
// Candidates come in key order, so a game's candidates follow each other
// and its record, opening and replay are worked out once for all of them.
class GameCache {
 public:
  GameCache(const GamesTable& games, const ClassTable& classes) : games_(games), classes_(classes) {}

  // The stored game, none when it was deleted.
  Result<const GameRecord*> game(uint32_t id) {
    select(id);
    if (!game_read_) {
      game_ = TRY(read_game(games_, id));
      game_read_ = true;
    }
    return game_ ? &*game_ : nullptr;
  }

  // The game's opening: its classification; without one, when the record
  // has been read, the catalogue's name for its moves, else its header's
  // texts; two empty texts when neither is at hand.
  Result<const OpeningLabel*> label(uint32_t id, bool with_record) {
    select(id);
    if (!class_read_) {
      auto guard = TRY(classes_.get(id));
      if (guard) {
        OpeningClass c = TRY(decode_opening_class(TRY(guard->value())));
        classified_ = make_label(std::move(c.eco), std::move(c.name));
      }
      class_read_ = true;
    }
    if (classified_) return &*classified_;
    const GameRecord* record = with_record ? TRY(game(id)) : nullptr;
    if (!record) return &kNoLabel;
    if (!from_moves_) {
      if (auto opening = openings::classify(record->moves)) {
        from_moves_ = make_label(std::move(opening->eco), std::move(opening->name));
      } else {
        from_moves_ = make_label(record->meta.eco, record->meta.opening);
      }
    }
    return &*from_moves_;
  }

  // (SAN, FEN) per ply of the game's moves, for the window captures.
  const std::vector<std::pair<std::string, std::string>>& line(const GameRecord& record) {
    if (!line_) line_ = core::game_line(record.moves);
    return *line_;
  }

 private:
  static OpeningLabel make_label(std::string eco, std::string name) {
    std::string lowered = lower_text(eco + " " + name);
    return OpeningLabel{std::move(eco), std::move(name), std::move(lowered)};
  }

  void select(uint32_t id) {
    if (id_ == id) return;
    id_ = id;
    game_.reset();
    game_read_ = false;
    class_read_ = false;
    classified_.reset();
    from_moves_.reset();
    line_.reset();
  }

  static inline const OpeningLabel kNoLabel{"", "", " "};

  const GamesTable& games_;
  const ClassTable& classes_;
  std::optional<uint32_t> id_;
  std::optional<GameRecord> game_;
  bool game_read_ = false;
  bool class_read_ = false;
  std::optional<OpeningLabel> classified_;
  std::optional<OpeningLabel> from_moves_;
  std::optional<std::vector<std::pair<std::string, std::string>>> line_;
};

uint16_t lower_rating(const GameRecord* game) {
  return game ? std::min(game->meta.white_elo, game->meta.black_elo) : 0;
}

core::OfferedPiece offer_of(const SacrificeHit& hit, const GameRecord& game) {
  return core::offer_piece_square(hit.fen_before, game.moves, hit.ply, hit.ply % 2 == 1);
}

bool trade_passes(const core::TradePattern& pattern, const SacrificeHit& hit, GameCache& cache,
                  const GameRecord& game) {
  const auto captures = core::window_captures_line(cache.line(game), hit.ply, hit.fen_after_ply, hit.ply % 2);
  return core::trade_matches(pattern, captures.given, captures.received);
}

SacHitView row_of(SacrificeHit&& hit, SacVerdict verdict, std::vector<std::string>&& tags,
                  const GameRecord* game, const core::OfferedPiece& offer, const OpeningLabel& label) {
  SacHitView v;
  v.game_id = hit.game_id;
  v.ply = hit.ply;
  v.san = std::move(hit.san);
  v.material_delta_cp = hit.material_delta_cp;
  v.swing_cp = Prepared::swing_of(hit);
  v.eval_before_cp = hit.eval_before_cp;
  v.eval_after_cp = hit.eval_after_cp;
  v.verdict = verdict;
  v.piece = offer.piece;
  v.square = offer.square;
  if (game) {
    v.white = game->meta.white;
    v.black = game->meta.black;
    v.white_elo = game->meta.white_elo;
    v.black_elo = game->meta.black_elo;
    v.min_elo = std::min(v.white_elo, v.black_elo);
  }
  v.eco = label.eco;
  v.opening = label.name;
  v.tags = std::move(tags);
  return v;
}

}  // namespace

Result<SacList> list_sacrifices_filtered(const zelk::Database& store, const SacFilter& filter) {
  auto txn = TRY(store.begin_read());
  auto hits = TRY(txn.open_table(tables::kSacrifices));
  auto games = TRY(txn.open_table(tables::kGames));
  auto tag_table = TRY(txn.open_table(tables::kSacTags));
  auto verdicts = TRY(txn.open_table(tables::kSacVerdict));
  auto classes = TRY(txn.open_table(tables::kOpeningClass));
  auto meta = TRY(txn.open_table(tables::kMeta));
  const bool classified = TRY(meta_is(meta, meta_keys::kOpeningsClassified, 1));

  const Prepared p(filter);
  const bool wants_offer = p.kind || p.piece || p.square;
  const bool needs_game = wants_offer || filter.min_rating || p.pattern || (p.opening && !classified);
  GameCache cache(games, classes);
  SacList out;

  auto range = TRY(hits.iter());
  while (auto row = TRY(range.next())) {
    const uint64_t key = TRY(row->first.value());
    SacrificeHit hit = TRY(decode_sacrifice_hit(TRY(row->second.value())));
    const uint32_t id = hit.game_id;
    const SacVerdict verdict = TRY(read_user_verdict(verdicts, key)).value_or(hit.verdict);
    if (filter.verdict && verdict != *filter.verdict) continue;
    std::vector<std::string> tags = TRY(read_tags(tag_table, key));
    if (!p.tags_pass(tags) || !p.numbers_pass(hit)) continue;

    const GameRecord* game = needs_game ? TRY(cache.game(id)) : nullptr;
    std::optional<core::OfferedPiece> offer;
    if (wants_offer && game) offer = offer_of(hit, *game);
    if (p.piece && (!offer || !offer->piece || char32_t(*offer->piece) != *p.piece)) continue;
    if (p.kind && (!offer || !offer->piece || offer_kind(*offer->piece, hit.material_delta_cp) != *p.kind)) continue;
    if (p.square && (!offer || !offer->square || ascii_lower(*offer->square) != *p.square)) continue;
    if (filter.min_rating && lower_rating(game) < *filter.min_rating) continue;
    if (p.opening) {
      const OpeningLabel* label = TRY(cache.label(id, needs_game));
      if (label->lowered.find(*p.opening) == std::string::npos) continue;
    }
    if (p.pattern && (!game || !trade_passes(*p.pattern, hit, cache, *game))) continue;

    ++out.total;
    if (out.total <= filter.offset || out.hits.size() >= filter.limit) continue;
    if (!game) game = TRY(cache.game(id));
    if (!offer && game) offer = offer_of(hit, *game);
    const OpeningLabel* label = TRY(cache.label(id, true));
    out.hits.push_back(row_of(std::move(hit), verdict, std::move(tags), game, offer.value_or(core::OfferedPiece{}), *label));
  }
  return out;
}

Result<std::vector<OfferCount>> sacrifice_offer_histogram(const zelk::Database& store, const SacFilter& filter) {
  auto txn = TRY(store.begin_read());
  auto hits = TRY(txn.open_table(tables::kSacrifices));
  auto games = TRY(txn.open_table(tables::kGames));
  auto tag_table = TRY(txn.open_table(tables::kSacTags));
  auto verdicts = TRY(txn.open_table(tables::kSacVerdict));
  auto classes = TRY(txn.open_table(tables::kOpeningClass));

  const Prepared p(filter);
  GameCache cache(games, classes);
  absl::flat_hash_map<std::pair<std::string, std::string>, uint64_t> counts;

  auto range = TRY(hits.iter());
  while (auto row = TRY(range.next())) {
    const uint64_t key = TRY(row->first.value());
    const SacrificeHit hit = TRY(decode_sacrifice_hit(TRY(row->second.value())));
    const uint32_t id = hit.game_id;
    if (filter.verdict && TRY(read_user_verdict(verdicts, key)).value_or(hit.verdict) != *filter.verdict) continue;
    if ((filter.tagged_only || p.tag) && !p.tags_pass(TRY(read_tags(tag_table, key)))) continue;
    if (!p.numbers_pass(hit)) continue;
    const GameRecord* game = TRY(cache.game(id));
    if (!game) continue;
    if (filter.min_rating && lower_rating(game) < *filter.min_rating) continue;
    if (p.opening) {
      const OpeningLabel* label = TRY(cache.label(id, true));
      if (label->lowered.find(*p.opening) == std::string::npos) continue;
    }
    if (p.pattern && !trade_passes(*p.pattern, hit, cache, *game)) continue;
    const core::OfferedPiece offer = offer_of(hit, *game);
    if (!offer.piece || !offer.square) continue;
    if (p.kind && offer_kind(*offer.piece, hit.material_delta_cp) != *p.kind) continue;
    ++counts[{std::string(1, *offer.piece), *offer.square}];
  }

  std::vector<OfferCount> out;
  out.reserve(counts.size());
  for (auto& [pair, n] : counts) out.push_back(OfferCount{pair.first, pair.second, n});
  std::ranges::sort(out, [](const OfferCount& a, const OfferCount& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.piece != b.piece) return a.piece < b.piece;
    return a.square < b.square;
  });
  return out;
}

}  // namespace store
