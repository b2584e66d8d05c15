#include "store/game_list.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "store/internal/engine.h"
#include "store/internal/forward_cursor.h"
#include "store/internal/game_list.h"
#include "store/internal/game_summary.h"
#include "store/internal/games_table.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/records.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"

namespace store {
namespace {

using IndexTable = zelk::ReadOnlyTable<zelk::Text, uint32_t>;
using IndexRange = zelk::Range<zelk::Text, uint32_t>;

zelk::ByteString bytes_of(std::string_view s) { return zelk::ByteString(s.begin(), s.end()); }

std::string_view key_text(const zelk::AccessGuard<zelk::Text>& key) {
  auto b = key.bytes();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The rating part of a rating key: five zero-padded digits.
std::string rating_prefix(uint16_t min) {
  std::string s = std::to_string(min);
  return std::string(5 - s.size(), '0') + s;
}

// One step of a walk: the next row's (key, id) or none at the end.
template <bool kBackwards>
Result<std::optional<std::pair<std::string_view, uint32_t>>> step(IndexRange& range,
                                                                  std::optional<IndexRange::Item>& holder) {
  holder = TRY(kBackwards ? range.next_back() : range.next());
  if (!holder) return std::optional<std::pair<std::string_view, uint32_t>>();
  uint32_t id = TRY(holder->second.value());
  return std::optional<std::pair<std::string_view, uint32_t>>({key_text(holder->first), id});
}

// Passes over the next `n` rows of a walk without reading them (fewer when
// the walk ends first). A page that cannot be read on the way fails the
// walk with the store's error: the plain skip counts such a step as passed
// over, so the walk would end unseen and a damaged file would answer a
// short or empty page as if the list ended there.
template <bool kBackwards, class RangeT>
Result<void> skip_rows(RangeT& range, size_t n) {
  TRY(kBackwards ? range.checked_advance_back_by(n) : range.checked_advance_by(n));
  return {};
}

// Skip `offset` rows unseen, then take up to `limit` ids.
template <bool kBackwards>
Result<void> skip_and_take(IndexRange range, size_t offset, size_t limit, std::vector<uint32_t>& ids) {
  if (limit == 0) return {};
  TRY_VOID(skip_rows<kBackwards>(range, offset));
  std::optional<IndexRange::Item> holder;
  while (ids.size() < limit) {
    auto row = TRY(step<kBackwards>(range, holder));
    if (!row) break;
    ids.push_back(row->second);
  }
  return {};
}

// The player-index rows of a lower-cased name prefix, descending.
Result<IndexRange> name_range(const IndexTable& players, std::string_view lowered) {
  return TRY(players.range(zelk::RangeBounds::between(bytes_of(lowered), bytes_of(name_range_end(lowered)))));
}

// The header test of a white/black selector on one stored game.
struct SideTest {
  std::optional<std::string> white;
  std::optional<std::string> black;

  explicit SideTest(const GamesQuery::WhiteBlack& q) {
    if (q.white) white = lower_text(*q.white);
    if (q.black) black = lower_text(*q.black);
  }
  bool passes(const GameSummary& g) const {
    if (white && !lower_text(g.white).starts_with(*white)) return false;
    if (black && !lower_text(g.black).starts_with(*black)) return false;
    return true;
  }
  // The test of one id: a missing record does not pass; a damaged one fails
  // (the summary rejects exactly what the full decoder rejects).
  Result<bool> passes(const GamesTable& games, uint32_t id) const {
    auto record = TRY(games.get(id));
    if (!record) return false;
    return passes(TRY(read_game_summary(TRY(record->value()))));
  }
  std::string walked_name() const { return white ? *white : black ? *black : std::string(); }
};

// Walks the name range of `lowered` backwards, each game once; `accept`
// decides whether a new id counts, and `take` receives the counted ones and
// answers false to end the walk.
template <class Accept, class Take>
Result<void> name_walk(const IndexTable& players, std::string_view lowered, Accept&& accept, Take&& take) {
  IndexRange range = TRY(name_range(players, lowered));
  GameIdSet seen;
  std::optional<IndexRange::Item> holder;
  for (;;) {
    auto row = TRY(step<true>(range, holder));
    if (!row) break;
    if (!seen.insert(row->second).second) continue;
    if (!TRY(accept(row->second))) continue;
    if (!take(row->second)) break;
  }
  return {};
}

using ClassesTable = zelk::ReadOnlyTable<uint32_t, zelk::Bytes>;
using RowCursor = ForwardCursor<zelk::Range<uint32_t, zelk::Bytes>>;

// The opening text test: the classification wins over the header fields,
// also when it does not match. Ids in any order are looked up one by one;
// an ascending run of ids (the full scan of an id set) goes through two
// forward cursors, which read each leaf once. Either way `games` is read
// only for ids without a classification.
class OpeningTest {
 public:
  explicit OpeningTest(std::string lowered) : text_(std::move(lowered)) {}

  Result<bool> matches(const ClassesTable& classes, const GamesTable& games, uint32_t id) const {
    auto guard = TRY(classes.get(id));
    if (guard) return in_class(TRY(guard->value()));
    auto record = TRY(games.get(id));
    if (record) return in_record(TRY(record->value()));
    return in_haystack("");
  }

  Result<bool> matches(RowCursor& classes, RowCursor& games, uint32_t id) const {
    auto* row = TRY(classes.find(id));
    if (row) return in_class(TRY(row->second.value()));
    auto* record = TRY(games.find(id));
    if (record) return in_record(TRY(record->second.value()));
    return in_haystack("");
  }

 private:
  Result<bool> in_class(zelk::ByteView row) const {
    OpeningClass c = TRY(decode_opening_class(row));
    return in_haystack(c.eco + " " + c.name);
  }
  Result<bool> in_record(zelk::ByteView record) const {
    // The summary rejects a damaged record exactly as the full decoder does.
    GameSummary g = TRY(read_game_summary(record));
    std::string haystack;
    haystack.reserve(g.eco.size() + 1 + g.opening.size());
    haystack.append(g.eco).append(" ").append(g.opening);
    return in_haystack(haystack);
  }
  // Lower-cased as a whole: case mapping may depend on the neighbouring
  // characters.
  bool in_haystack(std::string_view haystack) const {
    return lower_text(haystack).find(text_) != std::string::npos;
  }

  std::string text_;
};

// Walks the ECO index rows whose key starts with `prefix`, ascending, and
// hands each id to `visit`, which answers false to stop.
template <class Visit>
Result<void> eco_walk(const IndexTable& eco, std::string_view prefix, size_t offset, Visit&& visit) {
  IndexRange range = TRY(eco.range(zelk::RangeBounds::from(bytes_of(prefix))));
  TRY_VOID(skip_rows<false>(range, offset));
  std::optional<IndexRange::Item> holder;
  for (;;) {
    auto row = TRY(step<false>(range, holder));
    if (!row || !row->first.starts_with(prefix)) break;
    if (!TRY(visit(row->second))) break;
  }
  return {};
}

Result<uint32_t> next_game_id(const zelk::ReadTransaction& txn) {
  auto meta = TRY(txn.open_table(tables::kMeta));
  return static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextGameId)));
}

// Collects the page's ids by the selector's walk.
Result<void> collect_page(const zelk::ReadTransaction& txn, const GamesTable& games, const GamesQuery& query,
                          size_t offset, size_t limit, std::vector<uint32_t>& ids) {
  auto recent = [&]() -> Result<void> {
    auto dates = TRY(txn.open_table(tables::kGameDate));
    return skip_and_take<true>(TRY(dates.iter()), offset, limit, ids);
  };
  // Appends a counted id after `offset` have been skipped; false once full.
  size_t skipped = 0;
  auto take = [&](uint32_t id) {
    if (skipped < offset) {
      ++skipped;
      return true;
    }
    ids.push_back(id);
    return ids.size() < limit;
  };

  return std::visit(
      [&](const auto& q) -> Result<void> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, GamesQuery::Recent>) {
          return recent();
        } else if constexpr (std::is_same_v<Q, GamesQuery::TopRated>) {
          auto ratings = TRY(txn.open_table(tables::kIdxRating));
          return skip_and_take<true>(TRY(ratings.range(zelk::RangeBounds::from(bytes_of(rating_prefix(q.min))))),
                                     offset, limit, ids);
        } else if constexpr (std::is_same_v<Q, GamesQuery::ByIdAsc>) {
          if (limit == 0) return {};
          auto range = TRY(games.iter());
          TRY_VOID(skip_rows<false>(range, offset));
          while (ids.size() < limit) {
            auto row = TRY(range.next());
            if (!row) break;
            ids.push_back(TRY(row->first.value()));
          }
          return {};
        } else if constexpr (std::is_same_v<Q, GamesQuery::Player>) {
          auto players = TRY(txn.open_table(tables::kIdxPlayer));
          return name_walk(
              players, lower_text(q.prefix), [](uint32_t) -> Result<bool> { return true; }, take);
        } else if constexpr (std::is_same_v<Q, GamesQuery::WhiteBlack>) {
          auto players = TRY(txn.open_table(tables::kIdxPlayer));
          SideTest test(q);
          auto accept = [&](uint32_t id) -> Result<bool> { return test.passes(games, id); };
          return name_walk(players, test.walked_name(), accept, take);
        } else if constexpr (std::is_same_v<Q, GamesQuery::Eco>) {
          auto eco = TRY(txn.open_table(tables::kIdxEco));
          return eco_walk(eco, q.prefix, offset, [&](uint32_t id) -> Result<bool> {
            ids.push_back(id);
            return ids.size() < limit;
          });
        } else {
          static_assert(std::is_same_v<Q, GamesQuery::Opening>);
          std::string lowered(base::trim(lower_text(q.text)));
          if (lowered.empty()) return recent();
          auto classes = TRY(txn.open_table(tables::kOpeningClass));
          OpeningTest test(lowered);
          auto candidate = [&](uint32_t id) -> Result<bool> {
            if (TRY(test.matches(classes, games, id))) {
              if (skipped < offset) {
                ++skipped;
              } else {
                ids.push_back(id);
              }
            }
            return ids.size() < limit;
          };
          if (auto token = eco_token(lowered)) {
            auto eco = TRY(txn.open_table(tables::kIdxEco));
            return eco_walk(eco, *token, 0, candidate);
          }
          auto dates = TRY(txn.open_table(tables::kGameDate));
          auto range = TRY(dates.iter());
          std::optional<IndexRange::Item> holder;
          for (;;) {
            auto row = TRY(step<true>(range, holder));
            if (!row || !TRY(candidate(row->second))) break;
          }
          return {};
        }
      },
      query.value);
}

}  // namespace

Result<std::vector<GameListItem>> list_games(const zelk::Database& store, const GamesQuery& query, size_t offset,
                                             size_t limit) {
  auto txn = TRY(store.begin_read());
  auto games = TRY(txn.open_table(tables::kGames));
  std::vector<uint32_t> ids;
  // A page size is small in practice; a huge one from a careless caller
  // must not become a huge allocation before anything matched.
  ids.reserve(std::min<size_t>(limit, 1 << 16));
  TRY_VOID(collect_page(txn, games, query, offset, limit, ids));

  std::vector<GameListItem> page;
  page.reserve(ids.size());
  for (uint32_t id : ids) {
    auto game = TRY(read_game(games, id));
    if (!game) continue;
    page.push_back(GameListItem{id, std::move(game->meta)});
  }
  return page;
}

Result<GameIdSet> game_ids_for_filter(const zelk::Database& store, const GamesQuery& query) {
  auto txn = TRY(store.begin_read());
  auto games = TRY(txn.open_table(tables::kGames));
  GameIdSet set;
  auto all_below_counter = [&]() -> Result<void> {
    uint32_t next = TRY(next_game_id(txn));
    set.reserve(next);
    for (uint32_t id = 0; id < next; ++id) set.insert(id);
    return {};
  };
  auto add_range = [&](IndexRange range) -> Result<void> {
    std::optional<IndexRange::Item> holder;
    for (;;) {
      auto row = TRY(step<false>(range, holder));
      if (!row) break;
      set.insert(row->second);
    }
    return {};
  };

  TRY_VOID(std::visit(
      [&](const auto& q) -> Result<void> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, GamesQuery::Recent> || std::is_same_v<Q, GamesQuery::ByIdAsc>) {
          return all_below_counter();
        } else if constexpr (std::is_same_v<Q, GamesQuery::TopRated>) {
          auto ratings = TRY(txn.open_table(tables::kIdxRating));
          return add_range(TRY(ratings.range(zelk::RangeBounds::from(bytes_of(rating_prefix(q.min))))));
        } else if constexpr (std::is_same_v<Q, GamesQuery::Player>) {
          auto players = TRY(txn.open_table(tables::kIdxPlayer));
          return add_range(TRY(name_range(players, lower_text(q.prefix))));
        } else if constexpr (std::is_same_v<Q, GamesQuery::WhiteBlack>) {
          auto players = TRY(txn.open_table(tables::kIdxPlayer));
          SideTest test(q);
          auto accept = [&](uint32_t id) -> Result<bool> { return test.passes(games, id); };
          return name_walk(players, test.walked_name(), accept, [&](uint32_t id) {
            set.insert(id);
            return true;
          });
        } else if constexpr (std::is_same_v<Q, GamesQuery::Eco>) {
          auto eco = TRY(txn.open_table(tables::kIdxEco));
          return eco_walk(eco, q.prefix, 0, [&](uint32_t id) -> Result<bool> {
            set.insert(id);
            return true;
          });
        } else {
          static_assert(std::is_same_v<Q, GamesQuery::Opening>);
          std::string lowered(base::trim(lower_text(q.text)));
          if (lowered.empty()) return {};
          auto classes = TRY(txn.open_table(tables::kOpeningClass));
          OpeningTest test(lowered);
          if (auto token = eco_token(lowered)) {
            auto eco = TRY(txn.open_table(tables::kIdxEco));
            return eco_walk(eco, *token, 0, [&](uint32_t id) -> Result<bool> {
              if (TRY(test.matches(classes, games, id))) set.insert(id);
              return true;
            });
          }
          // Every id below the counter, ascending: the one full scan.
          uint32_t next = TRY(next_game_id(txn));
          if (next == 0) return {};
          RowCursor class_rows(TRY(classes.range(zelk::RangeBounds::all())));
          RowCursor records(TRY(games.range(zelk::RangeBounds::all())));
          for (uint32_t id = 0; id < next; ++id) {
            if (TRY(test.matches(class_rows, records, id))) set.insert(id);
          }
          return {};
        }
      },
      query.value));
  return set;
}


Result<std::vector<GameListItem>> list_games(const Db& db, const GamesQuery& query, size_t offset, size_t limit) {
  return list_games(engine_of(db), query, offset, limit);
}

Result<GameIdSet> game_ids_for_filter(const Db& db, const GamesQuery& query) {
  return game_ids_for_filter(engine_of(db), query);
}

}  // namespace store
