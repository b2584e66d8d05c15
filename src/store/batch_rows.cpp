#include "store/internal/batch_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include "base/le.h"
#include "core/packed.h"
#include "core/records.h"
#include "store/internal/segment.h"
#include "store/keys.h"
#include "store/records.h"

namespace store {
namespace {

constexpr size_t kFeatures = 768;  // 64 squares x 2 colours x 6 roles

// An index key written into a chunk's text.
enum : uint8_t { kDate, kPlayer, kRating, kEco };
struct KeyRef {
  uint32_t begin, end, gid;
  uint8_t table;
};

// A material key's container in one run of 65,536 ids.
struct MaterialPart {
  uint64_t key;
  uint32_t chunk, body;
};

// Calls f(square, code) for every piece of a packed setup in ascending
// square order; a packed piece code is 1 + colour * 6 + role.
template <class F>
void for_each_piece(std::span<const uint8_t> setup, F&& f) {
  uint64_t occ = base::load_u64(setup.data());
  for (size_t i = 0; occ; ++i, occ &= occ - 1) {
    const uint8_t byte = setup[8 + i / 2];
    f(static_cast<unsigned>(std::countr_zero(occ)), static_cast<unsigned>(i % 2 == 0 ? byte >> 4 : byte & 0x0F));
  }
}

// The segments of one run of new positions whose ids share their high 16
// bits: per piece feature and per material key, one container body.
struct ChunkSegments {
  struct Body {
    uint32_t cardinality;
    size_t begin, end;
    bool run;
  };
  uint16_t high = 0;
  std::vector<uint8_t> bytes;
  std::array<int32_t, kFeatures> feature_body;  // index into bodies, -1 for none
  std::vector<std::pair<uint64_t, uint32_t>> material_body;  // material key, index into bodies
  std::vector<Body> bodies;
  std::vector<std::pair<uint64_t, uint16_t>> by_material;     // working space

  SegmentContainer container(uint32_t body) const {
    const Body& b = bodies[body];
    return {high, b.cardinality, {bytes.data() + b.begin, b.end - b.begin}, b.run};
  }
};

}  // namespace

// Working buffers kept from batch to batch (on this machine a page touched
// for the first time costs as much as thousands of instructions, and
// buffers freed and allocated again each batch are touched anew).
struct BatchScratch {
  static constexpr size_t kWords = kContainerWords;
  std::vector<size_t> record_at;
  std::vector<size_t> occ_at;
  std::vector<size_t> bucket_at;
  std::vector<std::vector<KeyRef>> key_refs;  // per chunk of games
  // Segments: per thread a 65,536-bit set per piece feature (all zero
  // between uses), the containers of each run of 65,536 ids, and the
  // material keys with their containers.
  tbb::enumerable_thread_specific<std::vector<uint64_t>> feature_bits;
  std::vector<ChunkSegments> parts;
  std::vector<MaterialPart> materials;
  std::vector<size_t> groups;
};

BatchWork::BatchWork() : scratch(std::make_unique<BatchScratch>()) {}
BatchWork::~BatchWork() = default;

namespace {

// Sorts a run by key; equal keys (one player key for both sides of a
// game) are kept once, as the last of several single inserts would leave
// them.
template <class Run>
void sort_unique_by_key(Run& run) {
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(run.begin(), run.end(), by_key)) std::sort(run.begin(), run.end(), by_key);
  run.erase(std::unique(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            run.end());
}

// Game records, trees and index keys: they need only the games and their
// move bytes, not the position ids.
void prepare_games(std::span<const pgn::ParsedGame> games, uint32_t first_game_id, BatchWork& work, BatchRows& rows) {
  const BatchReplay& replay = work.replay;
  const size_t n = games.size();
  auto gid = [&](size_t g) { return static_cast<uint32_t>(first_game_id + g); };

  // Records: sized on the pool, placed in one buffer, written on the pool.
  std::vector<size_t>& at = work.scratch->record_at;
  at.assign(n + 1, 0);
  tbb::parallel_for(size_t{0}, n, [&](size_t g) { at[g + 1] = game_record_size(games[g].meta, replay.moves(g)); });
  rows.games.clear();
  for (size_t g = 0; g < n; ++g) at[g + 1] += at[g];
  rows.record_bytes.resize(at[n]);
  rows.games.resize(n);
  tbb::parallel_for(size_t{0}, n, [&](size_t g) {
    write_game_record(games[g].meta, replay.moves(g), rows.record_bytes.data() + at[g]);
    rows.games[g] = {gid(g), {rows.record_bytes.data() + at[g], at[g + 1] - at[g]}};
  });

  std::vector<size_t> annotated;
  for (size_t g = 0; g < n; ++g) {
    if (games[g].tree) annotated.push_back(g);
  }
  rows.tree_bytes.resize(annotated.size());
  tbb::parallel_for(size_t{0}, annotated.size(),
                    [&](size_t k) { rows.tree_bytes[k] = core::encode_game_tree(*games[annotated[k]].tree); });
  rows.trees.clear();
  rows.trees.reserve(annotated.size());
  for (size_t k = 0; k < annotated.size(); ++k) rows.trees.push_back({gid(annotated[k]), rows.tree_bytes[k]});

  // Index keys: each chunk of games writes its keys into its own text.
  const size_t chunks = (n + BatchReplay::kChunkGames - 1) / BatchReplay::kChunkGames;
  rows.key_text.resize(chunks);
  std::vector<std::vector<KeyRef>>& refs = work.scratch->key_refs;
  refs.resize(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    std::string& text = rows.key_text[c];
    text.clear();
    std::vector<KeyRef>& out = refs[c];
    out.clear();
    auto add = [&](uint8_t table, uint32_t id, auto&& append) {
      const auto begin = static_cast<uint32_t>(text.size());
      append();
      out.push_back({begin, static_cast<uint32_t>(text.size()), id, table});
    };
    const size_t end = std::min(n, (c + 1) * BatchReplay::kChunkGames);
    for (size_t g = c * BatchReplay::kChunkGames; g < end; ++g) {
      const core::GameMeta& m = games[g].meta;
      const uint32_t id = gid(g);
      add(kDate, id, [&] { append_date_key(text, m.date, id); });
      if (!m.white.empty()) add(kPlayer, id, [&] { append_player_key(text, m.white, m.date, id); });
      if (!m.black.empty()) add(kPlayer, id, [&] { append_player_key(text, m.black, m.date, id); });
      add(kRating, id, [&] { append_rating_key(text, game_rating(m), id); });
      if (!m.eco.empty()) add(kEco, id, [&] { append_eco_key(text, m.eco, id); });
    }
  });
  std::array<BatchRows::Run<std::string_view, uint32_t>*, 4> runs = {&rows.dates, &rows.players, &rows.ratings,
                                                                      &rows.ecos};
  std::array<size_t, 4> counts{};
  for (size_t c = 0; c < chunks; ++c) {
    for (const KeyRef& r : refs[c]) ++counts[r.table];
  }
  for (size_t t = 0; t < 4; ++t) {
    runs[t]->clear();
    runs[t]->reserve(counts[t]);
  }
  for (size_t c = 0; c < chunks; ++c) {
    const std::string& text = rows.key_text[c];
    for (const KeyRef& r : refs[c]) {
      runs[r.table]->push_back({std::string_view(text).substr(r.begin, r.end - r.begin), r.gid});
    }
  }
  tbb::parallel_for(size_t{0}, runs.size(), [&](size_t t) { sort_unique_by_key(*runs[t]); });
}

// Hands out the ids of the positions not known before the batch and fills
// the new pairs (ascending keys) and the `positions` run (ascending ids).
// Ids follow the batch order: a position's id is decided by its first
// visit, game by game, ply by ply. The first visits are found on the pool:
// the slots of unknown positions are spread into buckets by the top bits of
// their key (in slot order within a bucket), each bucket is sorted by key
// and slot, and the first slot of each key's run is its first visit.
// Every indexed slot holds its position id afterwards.
void assign_ids(uint32_t first_position_id, BatchWork& work, BatchRows& rows) {
  constexpr int kBucketBits = 10;
  constexpr size_t kBuckets = size_t{1} << kBucketBits;
  constexpr size_t kPartGames = 1024;
  BatchReplay& r = work.replay;
  const size_t n = r.games();
  const size_t parts = (n + kPartGames - 1) / kPartGames;
  auto bucket = [](uint64_t zobrist) { return static_cast<size_t>(zobrist >> (64 - kBucketBits)); };
  auto each_unknown = [&](size_t part, auto&& f) {
    for (size_t g = part * kPartGames; g < std::min(n, (part + 1) * kPartGames); ++g) {
      for (size_t slot = r.first_slot[g]; slot < r.first_slot[g] + r.indexed(g); ++slot) {
        if (r.setup_at[slot] != BatchReplay::kKnown) f(g, slot);
      }
    }
  };

  // Count per part and bucket, turn the counts into places, scatter.
  std::vector<size_t>& at = work.scratch->bucket_at;
  at.assign(parts * kBuckets, 0);
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    each_unknown(p, [&](size_t, size_t slot) { ++at[p * kBuckets + bucket(r.zobrist[slot])]; });
  });
  std::vector<size_t> bucket_begin(kBuckets + 1);
  size_t total = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    bucket_begin[b] = total;
    for (size_t p = 0; p < parts; ++p) total += std::exchange(at[p * kBuckets + b], total);
  }
  bucket_begin[kBuckets] = total;
  work.unknown.resize(total);
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    each_unknown(p, [&](size_t, size_t slot) {
      const uint64_t z = r.zobrist[slot];
      work.unknown[at[p * kBuckets + bucket(z)]++] = {z, static_cast<uint32_t>(slot)};
    });
  });

  // First visits; a later visit notes its first visit's slot for now.
  work.first_visit.assign(r.first_slot[n], 0);
  std::vector<size_t> firsts(kBuckets + 1);
  tbb::parallel_for(size_t{0}, kBuckets, [&](size_t b) {
    auto begin = work.unknown.begin() + static_cast<std::ptrdiff_t>(bucket_begin[b]);
    auto end = work.unknown.begin() + static_cast<std::ptrdiff_t>(bucket_begin[b + 1]);
    std::sort(begin, end);
    uint32_t first = 0;
    for (auto it = begin; it != end; ++it) {
      if (it == begin || it->first != (it - 1)->first) {
        first = it->second;
        work.first_visit[first] = 1;
        ++firsts[b + 1];
      } else {
        r.id[it->second] = first;
      }
    }
  });

  // Ids in slot order: count the first visits per part, then number them.
  std::vector<size_t> part_firsts(parts + 1);
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    each_unknown(p, [&](size_t, size_t slot) { part_firsts[p + 1] += work.first_visit[slot]; });
  });
  for (size_t p = 0; p < parts; ++p) part_firsts[p + 1] += part_firsts[p];
  rows.positions.resize(part_firsts[parts]);
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    size_t k = part_firsts[p];
    each_unknown(p, [&](size_t g, size_t slot) {
      if (!work.first_visit[slot]) return;
      const auto id = static_cast<uint32_t>(first_position_id + k);
      r.id[slot] = id;
      rows.positions[k++] = {id, r.setup(rows.setups, g, slot)};
    });
  });
  // Later visits take their first visit's id (first visits are not
  // written here, so the parts do not race).
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    each_unknown(p, [&](size_t, size_t slot) {
      if (!work.first_visit[slot]) r.id[slot] = r.id[r.id[slot]];
    });
  });

  // The new pairs: buckets in key order, keys ascending within each.
  for (size_t b = 0; b < kBuckets; ++b) firsts[b + 1] += firsts[b];
  rows.hash.resize(firsts[kBuckets]);
  tbb::parallel_for(size_t{0}, kBuckets, [&](size_t b) {
    size_t k = firsts[b];
    for (size_t i = bucket_begin[b]; i < bucket_begin[b + 1]; ++i) {
      const auto [z, slot] = work.unknown[i];
      if (work.first_visit[slot]) rows.hash[k++] = {z, r.id[slot]};
    }
  });
  rows.new_positions = static_cast<uint32_t>(part_firsts[parts]);
}

// Occurrence values of every indexed slot, sorted by position id, then
// value (each distinct: a game's indexed positions have indexes of their own).
void build_occurrences(uint32_t first_game_id, const BatchWork& work, BatchRows& rows) {
  const BatchReplay& r = work.replay;
  const size_t n = r.games();
  std::vector<size_t>& at = work.scratch->occ_at;
  at.assign(n + 1, 0);
  for (size_t g = 0; g < n; ++g) at[g + 1] = at[g] + r.indexed(g);
  rows.occ.resize(at[n]);
  tbb::parallel_for(size_t{0}, n, [&](size_t g) {
    const auto game = static_cast<uint32_t>(first_game_id + g);
    const size_t first = r.first_slot[g];
    for (size_t i = 0; i < r.indexed(g); ++i) rows.occ[at[g] + i] = {r.id[first + i], occurrence(game, i)};
  });
  tbb::parallel_sort(rows.occ.begin(), rows.occ.end());
}

// One pass over the setups sets each position's bit in the set of each of
// its features and notes its material key; a feature's set then becomes
// its container body (the set bits as 16-bit values up to 4096 of them,
// else the set itself).
void chunk_segments(std::span<const std::pair<uint32_t, zelk::ByteView>> positions, std::vector<uint64_t>& bits,
                    ChunkSegments& out) {
  constexpr size_t kWords = BatchScratch::kWords;
  if (bits.empty()) bits.resize(kFeatures * kWords);
  out.high = static_cast<uint16_t>(positions.front().first >> 16);
  out.bytes.clear();
  out.bodies.clear();
  out.material_body.clear();
  out.feature_body.fill(-1);
  std::array<uint32_t, kFeatures> count{};
  std::vector<std::pair<uint64_t, uint16_t>>& by_material = out.by_material;
  by_material.clear();
  for (const auto& [id, setup] : positions) {
    const auto low = static_cast<uint16_t>(id);
    std::array<uint16_t, 5> white{}, black{};
    for_each_piece(setup, [&](unsigned square, unsigned code) {
      if (code < 1 || code > 12) return;
      const size_t f = square + 64 * ((code - 1) / 6) + 128 * ((code - 1) % 6);
      bits[f * kWords + low / 64] |= uint64_t{1} << (low % 64);
      ++count[f];
      // Material counts as the material key reads them: kings (6, 12) are
      // not counted.
      if (code <= 5) ++white[code - 1];
      else if (code >= 7 && code <= 11) ++black[code - 7];
    });
    by_material.push_back({core::packed::pack_material(white, black), low});
  }

  for (size_t f = 0; f < kFeatures; ++f) {
    if (count[f] == 0) continue;
    uint64_t* words = bits.data() + f * kWords;
    const size_t begin = out.bytes.size();
    const bool run =
        append_container_body(out.bytes, std::span<const uint64_t, kContainerWords>(words, kContainerWords), count[f]);
    std::fill(words, words + kWords, 0);
    out.bodies.push_back({count[f], begin, out.bytes.size(), run});
    out.feature_body[f] = static_cast<int32_t>(out.bodies.size() - 1);
  }

  std::sort(by_material.begin(), by_material.end());
  std::vector<uint16_t> lows;
  for (size_t i = 0; i < by_material.size();) {
    const uint64_t key = by_material[i].first;
    lows.clear();
    for (; i < by_material.size() && by_material[i].first == key; ++i) lows.push_back(by_material[i].second);
    const size_t begin = out.bytes.size();
    const bool run = append_container_body(out.bytes, lows);
    out.bodies.push_back({static_cast<uint32_t>(lows.size()), begin, out.bytes.size(), run});
    out.material_body.push_back({key, static_cast<uint32_t>(out.bodies.size() - 1)});
  }
}

// One segment per piece feature and per material key among the new
// positions, built per 65,536 ids on the pool and joined per key.
void build_segments(BatchWork& work, BatchRows& rows) {
  const auto& positions = rows.positions;
  std::vector<size_t> starts;
  for (size_t j = 0; j < positions.size(); ++j) {
    if (j == 0 || positions[j].first >> 16 != positions[j - 1].first >> 16) starts.push_back(j);
  }
  starts.push_back(positions.size());
  const size_t chunks = starts.size() - 1;
  std::vector<ChunkSegments>& parts = work.scratch->parts;
  if (parts.size() < chunks) parts.resize(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    chunk_segments({positions.data() + starts[c], starts[c + 1] - starts[c]},
                   work.scratch->feature_bits.local(), parts[c]);
  });

  // Material keys with the chunks that hold them, in chunk order.
  std::vector<MaterialPart>& materials = work.scratch->materials;
  materials.clear();
  for (size_t c = 0; c < chunks; ++c) {
    for (const auto& [key, body] : parts[c].material_body) materials.push_back({key, static_cast<uint32_t>(c), body});
  }
  std::stable_sort(materials.begin(), materials.end(),
                   [](const MaterialPart& a, const MaterialPart& b) { return a.key < b.key; });
  std::vector<size_t>& groups = work.scratch->groups;
  groups.clear();
  for (size_t i = 0; i < materials.size(); ++i) {
    if (i == 0 || materials[i].key != materials[i - 1].key) groups.push_back(i);
  }
  groups.push_back(materials.size());
  const size_t material_keys = groups.size() - 1;

  rows.segment_bytes.resize(kFeatures + material_keys);
  rows.features.clear();
  rows.materials.clear();
  tbb::parallel_for(size_t{0}, kFeatures + material_keys, [&](size_t k) {
    std::vector<SegmentContainer> containers;
    if (k < kFeatures) {
      for (size_t c = 0; c < chunks; ++c) {
        const ChunkSegments& part = parts[c];
        if (part.feature_body[k] >= 0) containers.push_back(part.container(static_cast<uint32_t>(part.feature_body[k])));
      }
    } else {
      const size_t g = k - kFeatures;
      for (size_t i = groups[g]; i < groups[g + 1]; ++i) {
        containers.push_back(parts[materials[i].chunk].container(materials[i].body));
      }
    }
    if (containers.empty()) {
      rows.segment_bytes[k].clear();
    } else {
      serialize_segment(containers, rows.segment_bytes[k]);
    }
  });
  for (size_t f = 0; f < kFeatures; ++f) {
    if (!rows.segment_bytes[f].empty()) rows.features.push_back({static_cast<uint16_t>(f), rows.segment_bytes[f]});
  }
  for (size_t g = 0; g < material_keys; ++g) {
    rows.materials.push_back({materials[groups[g]].key, rows.segment_bytes[kFeatures + g]});
  }
}

}  // namespace

void prepare_batch_rows(std::span<const pgn::ParsedGame> games, uint32_t first_game_id, uint32_t first_position_id,
                        BatchWork& work, BatchRows& rows) {
  const BatchReplay& r = work.replay;
  rows.truncated_games = 0;
  rows.partly_indexed_games = 0;
  rows.occurrences = 0;
  for (size_t g = 0; g < r.games(); ++g) {
    rows.truncated_games += r.truncated[g];
    rows.partly_indexed_games += r.indexed(g) < r.plies(g);
    rows.occurrences += r.indexed(g);
  }
  tbb::parallel_invoke([&] { prepare_games(games, first_game_id, work, rows); },
                       [&] {
                         assign_ids(first_position_id, work, rows);
                         tbb::parallel_invoke([&] { build_occurrences(first_game_id, work, rows); },
                                              [&] { build_segments(work, rows); });
                       });
  // Ids handed out past 2^32 would wrap; keep the runs sorted all the same.
  sort_unique_by_key(rows.games);
  sort_unique_by_key(rows.trees);
  sort_unique_by_key(rows.positions);
}

}  // namespace store
