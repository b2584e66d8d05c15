#include "store/explorer.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "core/fen_services.h"
#include "core/position_info.h"
#include "store/internal/engine.h"
#include "store/internal/explorer.h"
#include "store/internal/game_summary.h"
#include "store/internal/games_table.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"

namespace store {
namespace {

// The running statistics of one legal move.
struct Accumulator {
  uint32_t count = 0, white = 0, draw = 0, black = 0;
  uint64_t both_sum = 0, white_sum = 0, black_sum = 0;
  uint32_t both_games = 0, white_games = 0, black_games = 0;
};

bool same_name_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

enum class Outcome : uint8_t { White, Draw, Black, Other };

// The result text compared exactly: "1-0", "1/2-1/2", "0-1", or anything
// else. Tested on its length first, since this runs once per counted game.
Outcome result_of(std::string_view r) {
  if (r.size() == 3) {
    if (r == "1-0") return Outcome::White;
    if (r == "0-1") return Outcome::Black;
  } else if (r.size() == 7 && r == "1/2-1/2") {
    return Outcome::Draw;
  }
  return Outcome::Other;
}

// Who is counted: every game, or only one player's games on one side.
struct PlayerFilter {
  std::string_view name;
  bool as_white = true;
};

class Counter {
 public:
  Counter(size_t legal, std::optional<PlayerFilter> player) : acc_(legal), player_(player) {}

  // Counts the move at `index` of one stored game.
  Result<void> visit(std::span<const uint8_t> record, uint32_t index) {
    GameSummary g = TRY(read_game_summary(record));
    if (player_ && !same_name_ascii_folded(player_->as_white ? g.white : g.black, player_->name)) return {};
    if (index >= g.moves.size()) return {};
    uint8_t m = g.moves[index];
    if (m >= acc_.size()) return {};
    Accumulator& a = acc_[m];
    ++a.count;
    switch (result_of(g.result)) {
      case Outcome::White: ++a.white; break;
      case Outcome::Draw: ++a.draw; break;
      case Outcome::Black: ++a.black; break;
      case Outcome::Other: break;
    }
    uint32_t w = g.white_elo, b = g.black_elo;
    if (w > 0 && b > 0) {
      a.both_sum += (w + b) / 2;
      ++a.both_games;
    }
    if (w > 0) {
      a.white_sum += w;
      ++a.white_games;
    }
    if (b > 0) {
      a.black_sum += b;
      ++a.black_games;
    }
    return {};
  }

  std::vector<MoveStat> rows(std::vector<core::MoveEntry>& moves) const {
    auto mean = [](uint64_t sum, uint32_t n) { return n == 0 ? uint16_t{0} : static_cast<uint16_t>(sum / n); };
    std::vector<MoveStat> out;
    for (size_t i = 0; i < acc_.size(); ++i) {
      const Accumulator& a = acc_[i];
      if (a.count == 0) continue;
      out.push_back(MoveStat{std::move(moves[i].uci), std::move(moves[i].san), std::move(moves[i].fen), a.count,
                             a.white, a.draw, a.black, mean(a.both_sum, a.both_games),
                             mean(a.white_sum, a.white_games), mean(a.black_sum, a.black_games)});
    }
    std::stable_sort(out.begin(), out.end(), [](const MoveStat& x, const MoveStat& y) { return x.count > y.count; });
    return out;
  }

 private:
  std::vector<Accumulator> acc_;
  std::optional<PlayerFilter> player_;
};

// A (game id, move index) pair to count. The index is the move played from
// the position: one past the position's own index in the game, which can
// be 65536, so it is held wider than 16 bits.
struct Visit {
  uint32_t game;
  uint32_t index;
};

bool by_game(const Visit& a, const Visit& b) { return a.game < b.game; }

// Counts the games of `ids` (ascending) at the move index_of(i) gives for
// the i-th, with one sorted lookup in `games`: each leaf holding a wanted
// game is read once, leaves holding none are not read.
template <class IndexOf>
Result<void> count_games(const GamesTable& games, std::span<const uint32_t> ids, IndexOf index_of,
                         Counter& counter) {
  std::optional<Error> failed;
  TRY_VOID(games.get_sorted(ids, [&](size_t i, std::span<const uint8_t> record) {
    auto counted = counter.visit(record, index_of(i));
    if (counted) return true;
    failed = std::move(counted).error();
    return false;
  }));
  if (failed) return base::fail(std::move(*failed));
  return {};
}

// Counts the visits, which ascend by game id.
Result<void> count_visits(const GamesTable& games, std::span<const Visit> visits, Counter& counter) {
  std::vector<uint32_t> ids(visits.size());
  for (size_t i = 0; i < visits.size(); ++i) ids[i] = visits[i].game;
  return count_games(games, ids, [&](size_t i) { return visits[i].index; }, counter);
}

Result<std::vector<MoveStat>> explore_impl(const zelk::Database& store, std::string_view fen, const GameIdSet* filter,
                                           std::optional<PlayerFilter> player) {
  auto listed = core::legal_moves_from_fen(fen);
  if (!listed) return base::fail(Error::query(listed.error()));
  std::vector<core::MoveEntry> moves = std::move(*listed);
  Counter counter(moves.size(), player);

  auto txn = TRY(store.begin_read());
  auto games = TRY(txn.open_table(tables::kGames));
  auto identity = core::identity_from_fen(fen);
  if (!identity) return base::fail(Error::query(identity.error()));
  auto hash = TRY(txn.open_table(tables::kHash));
  auto found = TRY(hash.get(identity->first));
  std::optional<uint32_t> position;
  if (found) position = TRY(found->value());

  std::vector<Visit> visits;
  if (is_start_fen(fen)) {
    if (filter) {
      visits.reserve(filter->size());
      for (uint32_t id : *filter) visits.push_back({id, 0});
      std::sort(visits.begin(), visits.end(), by_game);
      TRY_VOID(count_visits(games, visits, counter));
    } else {
      // Every id below the counter and up to the last record, in sorted
      // lookups of a million ids each (the counter and the ids are stored
      // values: a damaged one must not become a huge allocation); ids
      // without a record are simply not found.
      auto meta = TRY(txn.open_table(tables::kMeta));
      uint32_t next = static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextGameId)));
      if (next == 0) return counter.rows(moves);
      auto last = TRY(TRY(games.range(zelk::RangeBounds::below(zelk::Value<uint32_t>::as_bytes(next)))).next_back());
      if (!last) return counter.rows(moves);
      const uint64_t end = uint64_t(TRY(last->first.value())) + 1;
      constexpr uint64_t kBlock = uint64_t{1} << 20;
      std::vector<uint32_t> ids;
      ids.reserve(std::min(end, kBlock));
      for (uint64_t from = 0; from < end; from += kBlock) {
        ids.resize(std::min(end - from, kBlock));
        std::iota(ids.begin(), ids.end(), static_cast<uint32_t>(from));
        TRY_VOID(count_games(games, ids, [](size_t) { return 0u; }, counter));
      }
    }
    return counter.rows(moves);
  }

  if (!position) return counter.rows(moves);
  auto occ = TRY(txn.open_multimap_table(tables::kOcc));
  auto values = TRY(occ.get(*position));
  // The stored count only sizes a first allocation; a damaged one must not
  // become a huge one.
  visits.reserve(std::min<uint64_t>(values.remaining(), uint64_t{1} << 20));
  // A key's values come in ascending order, game id above ply, so the
  // visits normally ascend by game already; only a value whose game id
  // does not fit 32 bits can break the order.
  bool ascending = true;
  TRY_VOID(values.for_each_decoded([&](uint64_t v) {
    uint32_t game = static_cast<uint32_t>(v >> 16);
    if (filter && !filter->contains(game)) return;
    if (!visits.empty() && game < visits.back().game) ascending = false;
    visits.push_back({game, static_cast<uint32_t>(v & 0xFFFF) + 1});
  }));
  if (!ascending) std::stable_sort(visits.begin(), visits.end(), by_game);
  TRY_VOID(count_visits(games, visits, counter));
  return counter.rows(moves);
}

}  // namespace

Result<std::vector<MoveStat>> explore_filtered(const zelk::Database& store, std::string_view fen,
                                               const GameIdSet* filter) {
  return explore_impl(store, fen, filter, std::nullopt);
}

Result<std::vector<MoveStat>> explore_as(const zelk::Database& store, std::string_view fen, std::string_view player,
                                         bool as_white) {
  return explore_impl(store, fen, nullptr, PlayerFilter{player, as_white});
}


Result<std::vector<MoveStat>> explore_filtered(const Db& db, std::string_view fen, const GameIdSet* filter) {
  return explore_filtered(engine_of(db), fen, filter);
}

Result<std::vector<MoveStat>> explore(const Db& db, std::string_view fen) { return explore(engine_of(db), fen); }

Result<std::vector<MoveStat>> explore_as(const Db& db, std::string_view fen, std::string_view player, bool as_white) {
  return explore_as(engine_of(db), fen, player, as_white);
}

}  // namespace store
