#include "store/position_search.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.h>

#include "core/packed.h"
#include "core/position_info.h"
#include "store/internal/engine.h"
#include "store/internal/first_plies.h"
#include "store/internal/games_table.h"
#include "store/internal/position_search.h"
#include "store/internal/segment.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"

namespace store {
namespace {

using zelk::ReadOnlyMultimapTable;
using zelk::ReadOnlyTable;

// The tables a search reads, opened once in its read transaction.
struct SearchTables {
  ReadOnlyTable<uint64_t, uint32_t> hash;
  ReadOnlyTable<uint32_t, zelk::Bytes> positions;
  ReadOnlyMultimapTable<uint16_t, zelk::Bytes> features;
  ReadOnlyMultimapTable<uint64_t, zelk::Bytes> material;
};

// The union of every segment stored under one key.
template <class Key>
Result<Bitmap> union_of_segments(const ReadOnlyMultimapTable<Key, zelk::Bytes>& table, Key key) {
  Bitmap out;
  auto values = TRY(table.get(key));
  for (;;) {
    auto value = TRY(values.next());
    if (!value) break;
    auto segment = decode_segment(TRY(value->value()));
    if (!segment) return base::fail(Error::io("damaged position segment: " + segment.error()));
    roaring_bitmap_or_inplace(out.raw(), segment->raw());
  }
  return out;
}

// The square index of "a1".."h8"; anything else is a query error.
Result<uint16_t> parse_square(const std::string& text) {
  if (text.size() != 2 || text[0] < 'a' || text[0] > 'h' || text[1] < '1' || text[1] > '8') {
    return base::fail(Error::query("bad square: " + text));
  }
  return static_cast<uint16_t>((text[1] - '1') * 8 + (text[0] - 'a'));
}

Result<Bitmap> resolve(const SearchTables& t, const core::Query& query);

Result<Bitmap> resolve_exact(const SearchTables& t, const core::ExactPosition& q) {
  Bitmap out;
  auto identity = core::identity_from_fen(q.fen);
  if (!identity) return base::fail(Error::query(identity.error()));
  auto id_guard = TRY(t.hash.get(identity->first));
  if (!id_guard) return out;
  uint32_t id = TRY(id_guard->value());
  auto setup = TRY(t.positions.get(id));
  if (!setup) return out;
  // A Zobrist key can collide; only the packed setup proves the position.
  zelk::ByteView stored = TRY(setup->value());
  if (std::equal(stored.begin(), stored.end(), identity->second.begin(), identity->second.end())) out.add(id);
  return out;
}

Result<Bitmap> resolve_pattern(const SearchTables& t, const core::Pattern& q) {
  if (q.pieces.empty()) return Bitmap();
  std::vector<Bitmap> sets;
  sets.reserve(q.pieces.size());
  for (const core::PieceConstraint& piece : q.pieces) {
    uint16_t square = TRY(parse_square(piece.square));
    auto feature = static_cast<uint16_t>(square + 64 * static_cast<uint16_t>(piece.color) +
                                         128 * static_cast<uint16_t>(piece.role));
    sets.push_back(TRY(union_of_segments(t.features, feature)));
  }
  std::vector<size_t> order(sets.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<uint64_t> sizes(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) sizes[i] = sets[i].cardinality();
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });
  Bitmap out = std::move(sets[order[0]]);
  for (size_t i = 1; i < order.size() && out.cardinality() > 0; ++i) {
    roaring_bitmap_and_inplace(out.raw(), sets[order[i]].raw());
  }
  return out;
}

Result<Bitmap> resolve_material(const SearchTables& t, const core::Material& q) {
  std::array<uint16_t, 5> white{}, black{};
  for (const core::MaterialCount& c : q.counts) {
    if (c.role == core::Role::King) continue;
    auto& side = c.color == core::Color::White ? white : black;
    auto& slot = side[static_cast<size_t>(c.role)];
    slot = static_cast<uint16_t>(slot + c.count);
  }
  uint64_t key = core::packed::pack_material(white, black);
  Bitmap out = TRY(union_of_segments(t.material, key));
  if (q.any_color) {
    constexpr uint64_t kHalf = (uint64_t{1} << 30) - 1;
    uint64_t swapped = ((key >> 30) & kHalf) | ((key & kHalf) << 30);
    if (swapped != key) {
      Bitmap other = TRY(union_of_segments(t.material, swapped));
      roaring_bitmap_or_inplace(out.raw(), other.raw());
    }
  }
  return out;
}

Result<Bitmap> resolve(const SearchTables& t, const core::Query& query) {
  return std::visit(
      [&](const auto& q) -> Result<Bitmap> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, core::ExactPosition>) {
          return resolve_exact(t, q);
        } else if constexpr (std::is_same_v<Q, core::Pattern>) {
          return resolve_pattern(t, q);
        } else if constexpr (std::is_same_v<Q, core::Material>) {
          return resolve_material(t, q);
        } else {
          // "and" and "or": every sub-query is resolved (its errors count)
          // even once the answer is settled.
          constexpr bool kAnd = std::is_same_v<Q, core::And>;
          Bitmap out;
          for (size_t i = 0; i < q.queries.size(); ++i) {
            Bitmap sub = TRY(resolve(t, q.queries[i]));
            if (i == 0) {
              out = std::move(sub);
            } else if (kAnd) {
              roaring_bitmap_and_inplace(out.raw(), sub.raw());
            } else {
              roaring_bitmap_or_inplace(out.raw(), sub.raw());
            }
          }
          return out;
        }
      },
      query.value);
}

}  // namespace

Result<core::QueryResult> query_filtered_sorted(const zelk::Database& store, const core::Query& query,
                                                const GameIdSet* filter, size_t offset, size_t limit,
                                                bool by_rating) {
  auto txn = TRY(store.begin_read());
  SearchTables t{
      TRY(txn.open_table(tables::kHash)),
      TRY(txn.open_table(tables::kPositions)),
      TRY(txn.open_multimap_table(tables::kFeaturesSeg)),
      TRY(txn.open_multimap_table(tables::kMaterialSeg)),
  };
  auto occ = TRY(txn.open_multimap_table(tables::kOcc));
  auto games = TRY(txn.open_table(tables::kGames));
  // The game counter only sizes the candidates' per-game array (see
  // FirstPlies, which also copes with a wrong one), so a file whose counter
  // cannot be read still gets its answer.
  uint32_t game_count = 0;
  if (auto meta = txn.open_table(tables::kMeta)) {
    if (auto next = read_meta(*meta, meta_keys::kNextGameId)) game_count = static_cast<uint32_t>(*next);
  }

  Bitmap positions = TRY(resolve(t, query));

  // The set's occurrences come from sorted lookups in `occ`, a block of ids
  // at a time: a broad set reads each leaf of the position index once and
  // takes its values in place, and only a block of ids is ever a list.
  FirstPlies first(game_count);
  if (positions.cardinality() > 0) {
    constexpr uint32_t kBlock = uint32_t{1} << 20;
    // A broad set reaches much of `occ` (gigabytes on a large file): beyond
    // a few tens of thousands of positions (at most as many leaves, a few
    // hundred megabytes) its leaves are read in long runs rather than
    // mapped, so that they do not stay resident.
    zelk::SortedGetReads reads;
    reads.in_place = positions.cardinality() <= (uint64_t{1} << 16);
    reads.limit = uint64_t(2) << 20;
    reads.join_gap = uint64_t(64) << 10;
    std::vector<uint32_t> block(std::min<uint64_t>(positions.cardinality(), kBlock));
    roaring_uint32_iterator_t it;
    roaring_init_iterator(positions.raw(), &it);
    for (;;) {
      const uint32_t n = roaring_read_uint32_iterator(&it, block.data(), static_cast<uint32_t>(block.size()));
      TRY_VOID(occ.get_sorted(
          std::span<const uint32_t>(block.data(), n),
          [&](size_t, uint64_t value) {
            first.add(value);
            return true;
          },
          reads));
      if (n < block.size()) break;
    }
  }
  positions = Bitmap();
  std::vector<Candidate> candidates = std::move(first).take(filter);

  core::QueryResult result;
  result.total = candidates.size();

  std::vector<Candidate> page;
  if (!by_rating) {
    for (size_t i = offset; i < candidates.size() && page.size() < limit; ++i) page.push_back(candidates[i]);
  } else if (limit > 0 && offset < candidates.size()) {
    absl::flat_hash_map<uint32_t, uint16_t> plies;
    plies.reserve(candidates.size());
    for (const Candidate& c : candidates) plies.emplace(c.game, c.ply);
    auto ratings = TRY(txn.open_table(tables::kIdxRating));
    auto range = TRY(ratings.iter());
    std::vector<Candidate> ordered;
    size_t wanted = offset + limit < offset ? SIZE_MAX : offset + limit;
    while (ordered.size() < wanted) {
      auto row = TRY(range.next_back());
      if (!row) break;
      uint32_t game = TRY(row->second.value());
      auto it = plies.find(game);
      if (it != plies.end()) ordered.push_back({game, it->second});
    }
    for (size_t i = offset; i < ordered.size() && page.size() < limit; ++i) page.push_back(ordered[i]);
  }

  for (const Candidate& c : page) {
    core::Hit hit;
    hit.game_id = c.game;
    hit.ply = c.ply;
    auto game = TRY(read_game(games, hit.game_id));
    if (game) hit.meta = std::move(game->meta);
    result.hits.push_back(std::move(hit));
  }
  return result;
}


Result<core::QueryResult> query_filtered_sorted(const Db& db, const core::Query& query, const GameIdSet* filter,
                                                size_t offset, size_t limit, bool by_rating) {
  return query_filtered_sorted(engine_of(db), query, filter, offset, limit, by_rating);
}

Result<core::QueryResult> query_sorted(const Db& db, const core::Query& query, size_t offset, size_t limit,
                                       bool by_rating) {
  return query_filtered_sorted(engine_of(db), query, nullptr, offset, limit, by_rating);
}

}  // namespace store
