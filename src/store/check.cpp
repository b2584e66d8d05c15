/*
 * Rebuilds, inside one read transaction, what the index tables should hold and compares that with
 * what they do hold. The hash and position rows are read first, because the later steps look up
 * position ids by Zobrist key and setups by id. The segment tables are then held against those
 * setups, and the game walk replays each main line to collect the expected header rows and
 * occurrences for the comparisons after it. Differences go through Checker::problem into the
 * report and the check carries on, while a failed TRY ends it with an error and no report.
 */
#include "store/check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/packed.h"
#include "core/replay.h"
#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/segment.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "store/records.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// Bounds the list on a badly damaged database; one closing note may follow, so a report holds at
// most 201 entries.
constexpr size_t kMaxProblems = 200;

// Printable form of a text key (NULs and other control bytes escaped).
std::string printable(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    // The unsigned char of the loop matters here: bytes from 0x80 up, as in UTF-8 names, stay as
    // they are, where a signed char could be negative and be escaped too.
    if (c < 0x20) out += fmt::format("\\x{:02x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// The piece features of a packed setup (square + 64 * colour + 128 * role),
// read back from its occupancy and 4-bit piece codes.
std::optional<std::vector<uint16_t>> setup_features(std::span<const uint8_t> setup) {
  // The eight occupancy bytes are read before the exact length is known, so this minimum has to be
  // tested first.
  if (setup.size() < 10) return std::nullopt;
  uint64_t occ = 0;
  // Byte 0 ends up in the lowest eight bits, so bit number and square number agree.
  for (int i = 7; i >= 0; --i) occ = (occ << 8) | setup[i];
  const size_t n = static_cast<size_t>(std::popcount(occ));
  // The exact length covers every piece byte read below. Two pieces share a byte, rounded up: 3
  // pieces need 10 + 2 = 12 bytes, 32 pieces need 26.
  if (setup.size() != 10 + (n + 1) / 2) return std::nullopt;
  std::vector<uint16_t> out;
  size_t i = 0;
  // Clearing the lowest set bit each round visits the occupied squares in ascending order, the
  // order in which the piece codes are stored. An even i takes the high half of its byte, an odd i
  // the low half.
  for (uint64_t bits = occ; bits; bits &= bits - 1, ++i) {
    const unsigned sq = static_cast<unsigned>(std::countr_zero(bits));
    const uint8_t byte = setup[8 + i / 2];
    const uint8_t code = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    unsigned color, role;
    // Codes 1 to 6 are colour 0 and 7 to 12 colour 1, each with role 0 to 5. Code 12 on square 60
    // gives 60 + 64 + 128 * 5 = 764. Code 0 and codes above 12 make the whole setup unreadable.
    if (code >= 1 && code <= 6) color = 0, role = code - 1u;
    else if (code >= 7 && code <= 12) color = 1, role = code - 7u;
    else return std::nullopt;
    out.push_back(static_cast<uint16_t>(sq + 64 * color + 128 * role));
  }
  return out;
}

// Holds a reference to the report, so the report must outlive it.
class Checker {
 public:
  explicit Checker(CheckReport& report) : report_(report) {}

  template <class... Args>
  void problem(fmt::format_string<Args...> f, Args&&... args) {
    // The note is added exactly when the list stands at the limit, which moves the size past it;
    // later calls then match neither branch and add nothing.
    if (report_.problems.size() < kMaxProblems) report_.problems.push_back(fmt::format(f, std::forward<Args>(args)...));
    else if (report_.problems.size() == kMaxProblems) report_.problems.push_back("(further problems not listed)");
  }

  // Compares a text-keyed index table with the rows expected for it.
  template <class Table>
  Result<void> compare_index(std::string_view name, const Table& table, std::set<std::pair<std::string, uint32_t>>& expected) {
    // Uses up the expected set: each row found is erased from it, so what remains after the walk
    // is what the table lacks. A row with the right key but another id is reported twice, as
    // unexpected and as missing.
    auto range = TRY(table.iter());
    while (auto item = TRY(range.next())) {
      std::string key(TRY(item->first.value()));
      uint32_t value = TRY(item->second.value());
      auto it = expected.find({key, value});
      if (it == expected.end()) problem("{}: unexpected row {} -> {}", name, printable(key), value);
      else expected.erase(it);
    }
    for (const auto& [key, value] : expected) problem("{}: missing row {} -> {}", name, printable(key), value);
    return {};
  }

 private:
  CheckReport& report_;
};

}  // namespace

Result<CheckReport> check_database(const Db& db, const CheckProgress& progress) {
  CheckReport report;
  Checker check(report);
  // Every 256th row, so a large table costs the callback little.
  auto show = [&](std::string_view stage, uint64_t done, uint64_t total) {
    if (progress && (done % 256 == 0 || done == total)) progress(stage, done, total);
  };
  auto txn = TRY(engine_of(db).begin_read());
  auto meta = TRY(txn.open_table(tables::kMeta));
  auto games = TRY(txn.open_table(tables::kGames));
  auto trees = TRY(txn.open_table(tables::kGameTree));
  auto hash = TRY(txn.open_table(tables::kHash));
  auto positions = TRY(txn.open_table(tables::kPositions));
  auto occ = TRY(txn.open_multimap_table(tables::kOcc));
  auto features = TRY(txn.open_multimap_table(tables::kFeaturesSeg));
  auto material = TRY(txn.open_multimap_table(tables::kMaterialSeg));
  auto classes = TRY(txn.open_table(tables::kOpeningClass));

  const uint64_t next_game_id = TRY(read_meta(meta, meta_keys::kNextGameId));
  const uint64_t next_position_id = TRY(read_meta(meta, meta_keys::kNextPositionId));
  const uint64_t occurrences = TRY(read_meta(meta, meta_keys::kOccurrences));
  report.games = games.len();
  report.positions = next_position_id;
  report.occurrences = occ.len();

  // Positions: ids 0 .. next_position_id-1, each with one hash row.
  if (hash.len() != next_position_id) check.problem("hash has {} rows, next_position_id is {}", hash.len(), next_position_id);
  if (positions.len() != next_position_id) check.problem("positions has {} rows, next_position_id is {}", positions.len(), next_position_id);
  // Stays in use until the game walk, which turns each replayed position's Zobrist key into its id
  // here.
  absl::flat_hash_map<uint64_t, uint32_t> by_zobrist;
  by_zobrist.reserve(hash.len());
  // Together with the row count above, this shows that the ids are complete: as many rows as ids,
  // none out of range and none twice leaves no id without a row.
  std::vector<uint8_t> id_seen(next_position_id, 0);
  {
    auto range = TRY(hash.iter());
    uint64_t done = 0;
    while (auto item = TRY(range.next())) {
      show("hash", done++, hash.len());
      uint64_t z = TRY(item->first.value());
      uint32_t pid = TRY(item->second.value());
      by_zobrist.emplace(z, pid);
      if (pid >= next_position_id) check.problem("hash: position id {} beyond next_position_id", pid);
      else if (id_seen[pid]++) check.problem("hash: position id {} given to two keys", pid);
    }
  }
  // Every position's features and material key, recomputed from its setup;
  // the segments must hold each id exactly once under each of its keys.
  std::vector<std::vector<uint8_t>> setups(next_position_id);
  // Hits count the segment entries found for an id and need holds its number of pieces. A board
  // has 64 squares, so the need fits in a byte.
  std::vector<uint8_t> feature_hits(next_position_id, 0);
  std::vector<uint8_t> feature_need(next_position_id, 0);
  std::vector<uint8_t> material_hits(next_position_id, 0);
  std::set<uint64_t> material_keys;
  {
    auto range = TRY(positions.iter());
    uint64_t expect = 0;
    while (auto item = TRY(range.next())) {
      uint32_t pid = TRY(item->first.value());
      show("positions", pid, next_position_id);
      auto setup = TRY(item->second.value());
      if (pid != expect) check.problem("positions: id {} where {} was expected", pid, expect);
      // Continuing from the id just read reports a gap once: ids 0, 1, 3, 4 give one problem at 3,
      // not another at 4.
      expect = uint64_t{pid} + 1;
      // The arrays have next_position_id entries, so a larger id must not reach them.
      if (pid >= next_position_id) continue;
      setups[pid].assign(setup.begin(), setup.end());
      auto f = setup_features(setup);
      // An unreadable setup leaves its need at 0, so any feature segment that lists the position
      // shows up as a difference below.
      if (!f) check.problem("positions: setup of {} does not read", pid);
      else feature_need[pid] = static_cast<uint8_t>(f->size());
      if (auto mk = core::packed::material_sig(setup)) material_keys.insert(*mk);
    }
  }
  uint64_t segment_values_total = 0;
  // 64 squares times 2 colours times 6 roles gives features 0 to 767.
  for (uint32_t feature = 0; feature < 768; ++feature) {
    if (progress) progress("features", feature, 768);
    auto values = TRY(features.get(static_cast<uint16_t>(feature)));
    while (auto seg = TRY(values.next())) {
      // Counted before the segment is decoded, so that a bad segment does not also make the total
      // differ from the table's length.
      ++segment_values_total;
      ++report.segments;
      auto ids = segment_values(TRY(seg->value()));
      if (!ids) {
        check.problem("features_seg {}: bad segment: {}", feature, ids.error());
        continue;
      }
      for (uint32_t pid : *ids) {
        if (pid >= next_position_id) { check.problem("features_seg {}: id {} beyond positions", feature, pid); continue; }
        auto f = setup_features(setups[pid]);
        if (!f || std::find(f->begin(), f->end(), feature) == f->end()) {
          check.problem("features_seg {}: position {} lacks that feature", feature, pid);
        }
        ++feature_hits[pid];
      }
    }
  }
  // The loop asks for the piece features alone, so values stored under any other key show only as
  // a surplus in the table's length.
  if (segment_values_total != features.len()) check.problem("features_seg has keys outside the piece features");
  uint64_t material_total = 0;
  // The keys come from the positions themselves, so here too a segment under a foreign key is
  // found only through the total.
  for (uint64_t key : material_keys) {
    auto values = TRY(material.get(key));
    while (auto seg = TRY(values.next())) {
      ++material_total;
      ++report.segments;
      auto ids = segment_values(TRY(seg->value()));
      if (!ids) {
        check.problem("material_seg {:#x}: bad segment: {}", key, ids.error());
        continue;
      }
      for (uint32_t pid : *ids) {
        if (pid >= next_position_id) { check.problem("material_seg {:#x}: id {} beyond positions", key, pid); continue; }
        // A setup without a material key compares unequal to every key, so it is reported as well.
        if (core::packed::material_sig(setups[pid]) != key) check.problem("material_seg {:#x}: position {} has another material key", key, pid);
        ++material_hits[pid];
      }
    }
  }
  if (material_total != material.len()) check.problem("material_seg has keys no position has");
  for (uint32_t pid = 0; pid < next_position_id; ++pid) {
    if (feature_hits[pid] != feature_need[pid]) check.problem("position {} is in {} feature segments, has {} pieces", pid, feature_hits[pid], feature_need[pid]);
    const bool has_material = core::packed::material_sig(setups[pid]).has_value();
    if (material_hits[pid] != (has_material ? 1 : 0)) check.problem("position {} is in {} material segments", pid, material_hits[pid]);
  }

  // Games: records, header index rows, occurrences.
  std::set<std::pair<std::string, uint32_t>> want_date, want_player, want_rating;
  std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> want_eco;  // id, (classified key, header key)
  std::vector<std::pair<uint32_t, uint64_t>> expected_occ;
  uint64_t ply_total = 0;
  {
    auto range = TRY(games.iter());
    uint64_t done = 0;
    while (auto item = TRY(range.next())) {
      show("games", done++, games.len());
      const uint32_t id = TRY(item->first.value());
      if (id >= next_game_id) check.problem("games: id {} beyond next_game_id {}", id, next_game_id);
      // A record that does not decode ends the check with an error, since nothing further can be
      // derived from that game.
      GameRecord r = TRY(decode_game_record(TRY(item->second.value())));
      const core::GameMeta& m = r.meta;
      want_date.insert({date_key(m.date, id), id});
      if (!m.white.empty()) want_player.insert({player_key(m.white, m.date, id), id});
      if (!m.black.empty()) want_player.insert({player_key(m.black, m.date, id), id});
      want_rating.insert({rating_key(game_rating(m), id), id});
      std::string cls_key;
      if (auto cg = TRY(classes.get(id))) {
        OpeningClass c = TRY(decode_opening_class(TRY(cg->value())));
        if (!c.eco.empty()) cls_key = eco_key(c.eco, id);
      }
      // An empty string stands for no code. Both keys are kept because either may be the one in
      // the index.
      want_eco.push_back({id, {cls_key, m.eco.empty() ? std::string() : eco_key(m.eco, id)}});

      core::Replayed replay = core::replay_mainline(core::decode_moves(r.moves));
      // When the bytes differ, the positions that did replay are still compared below.
      if (replay.move_bytes != r.moves) check.problem("game {}: stored moves do not replay", id);
      // Only a game's first positions are indexed (see kIndexedPositions).
      const size_t indexed = std::min(replay.position_infos.size(), kIndexedPositions);
      for (size_t i = 0; i < indexed; ++i) {
        const core::PositionInfo& info = replay.position_infos[i];
        auto it = by_zobrist.find(info.zobrist);
        if (it == by_zobrist.end()) {
          check.problem("game {} ply {}: position not in hash", id, i + 1);
          // Without an id there is nothing to file the ply under, so it enters neither the
          // expected occurrences nor the ply total.
          continue;
        }
        const uint32_t pid = it->second;
        // Finding the key is not enough: the full setup must match too, which would expose two
        // different positions sharing one Zobrist key.
        if (pid < next_position_id && setups[pid] != info.setup) check.problem("game {} ply {}: position {} has another setup", id, i + 1, pid);
        expected_occ.emplace_back(pid, occurrence(id, i));
        ++ply_total;
      }
    }
  }
  // Compare `occ` with the recomputed occurrences position by position, in
  // one pass over each position's values. Each game gives each value once.
  std::sort(expected_occ.begin(), expected_occ.end());
  {
    // Runs on across all positions without going back, so the whole comparison is a single merge.
    size_t k = 0;
    for (uint32_t pid = 0; pid < next_position_id; ++pid) {
      show("occurrences", pid, next_position_id);
      auto values = TRY(occ.get(pid));
      std::optional<uint64_t> have;
      auto advance = [&]() -> Result<void> {
        auto v = TRY(values.next());
        have = v ? std::optional<uint64_t>(TRY(v->value())) : std::nullopt;
        return {};
      };
      TRY_VOID(advance());
      // Runs while either side has something left for this position. With 0x10000, 0x30002 stored
      // and 0x10000, 0x20001 expected, the first pair matches, then 0x20001 is missing because the
      // stored value is already larger, and 0x30002 is left over as belonging to no game.
      while (have || (k < expected_occ.size() && expected_occ[k].first == pid)) {
        const bool want_here = k < expected_occ.size() && expected_occ[k].first == pid;
        if (have && want_here && *have == expected_occ[k].second) {
          ++k;
          TRY_VOID(advance());
        } else if (have && (!want_here || *have < expected_occ[k].second)) {
          check.problem("occ: value {:#x} under position {} belongs to no game's ply", *have, pid);
          TRY_VOID(advance());
        } else {
          // The game id sits above the low 16 bits, which hold the index in the main line counted
          // from 0: 0x30005 is game 3, index 5.
          check.problem("occ: missing occurrence of game {} index {} under position {}", expected_occ[k].second >> 16,
                        expected_occ[k].second & 0xFFFF, pid);
          ++k;
        }
      }
    }
  }
  // Catches values under position ids from next_position_id up, which the loop does not visit.
  if (occ.len() != expected_occ.size()) check.problem("occ holds {} values, the games give {}", occ.len(), expected_occ.size());
  // Deleted games keep counting in `occurrences`; with no deletions it
  // counts every indexed ply, and every value of `occ`.
  const bool deletions = games.len() != next_game_id;
  // With 9 games left of 10 ids and 700 plies between them, a counter of 780 passes and 690 does
  // not; with all 10 present it must be exactly 700.
  if (deletions ? occurrences < ply_total : occurrences != ply_total) {
    check.problem("meta occurrences is {}, the games have {} indexed plies", occurrences, ply_total);
  }
  if (deletions ? occurrences < occ.len() : occurrences != occ.len()) {
    check.problem("meta occurrences is {}, occ holds {} values", occurrences, occ.len());
  }

  if (progress) progress("indexes", 0, 0);
  {
    auto t = TRY(txn.open_table(tables::kGameDate));
    TRY_VOID(check.compare_index("game_date", t, want_date));
  }
  {
    auto t = TRY(txn.open_table(tables::kIdxPlayer));
    TRY_VOID(check.compare_index("idx_player", t, want_player));
  }
  {
    auto t = TRY(txn.open_table(tables::kIdxRating));
    TRY_VOID(check.compare_index("idx_rating", t, want_rating));
  }
  {
    // A game is listed under its classified code once the index was rebuilt
    // from the classification, else under its header code: one row either
    // way, none when the code it stands under is empty.
    auto t = TRY(txn.open_table(tables::kIdxEco));
    // Grouped by game because the expected key is one of two, which the plain comparison of rows
    // used for the other indexes cannot express.
    absl::flat_hash_map<uint32_t, std::vector<std::string>> rows;
    auto range = TRY(t.iter());
    while (auto item = TRY(range.next())) {
      std::string key(TRY(item->first.value()));
      rows[TRY(item->second.value())].push_back(std::move(key));
    }
    for (const auto& [id, keys] : want_eco) {
      auto it = rows.find(id);
      std::vector<std::string> have = it == rows.end() ? std::vector<std::string>() : std::move(it->second);
      // Taking out each existing game's rows leaves in the map those of unknown games, reported
      // after the loop.
      if (it != rows.end()) rows.erase(it);
      const auto& [cls_key, header_key] = keys;
      // With a classified code and no header code, no row fits and so does one row under the
      // classified code. Two rows do not fit, even with one under each code.
      const bool fits = have.empty() ? (cls_key.empty() || header_key.empty())
                                     : have.size() == 1 && (have[0] == cls_key || have[0] == header_key);
      if (!fits) {
        std::string listed;
        for (const auto& k : have) listed += " " + printable(k);
        check.problem("idx_eco: game {} has rows [{} ]", id, listed);
      }
    }
    for (const auto& [id, keys] : rows) check.problem("idx_eco: {} rows for game {} that does not exist", keys.size(), id);
  }
  {
    auto range = TRY(trees.iter());
    while (auto item = TRY(range.next())) {
      uint32_t id = TRY(item->first.value());
      // Looks at the ids alone: a game without a tree is no problem, and the tree's content is not
      // read.
      if (!TRY(games.get(id))) check.problem("game_tree: row for game {} that does not exist", id);
    }
  }
  return report;
}

}  // namespace store
