// Speed of the pawn-structure tutor's two per-request costs: classifying one
// position against the built-in catalogue (beside the same number of bare
// AND-and-compare tests as a yardstick), and reading and compiling the
// built-in entry texts (beside toml++ parsing the same texts and nothing
// more).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "rules/position.h"
#include "tutor/tutor.h"

namespace {

// Pawn sets of positions from pseudo-random games, the same in every run.
std::vector<std::pair<uint64_t, uint64_t>> game_pawns() {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int game = 0; game < 40; ++game) {
    rules::Chess pos;
    for (int ply = 0; ply < 60; ++ply) {
      rules::MoveList moves = pos.legal_moves();
      if (moves.empty()) break;
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      pos.play_unchecked(moves[seed % moves.size()]);
      const rules::Board& b = pos.board();
      out.emplace_back(b.pieces_of(rules::Color::White, rules::Role::Pawn).bits,
                       b.pieces_of(rules::Color::Black, rules::Role::Pawn).bits);
    }
  }
  return out;
}

tutor::Catalogus builtin_catalogue() {
  std::vector<tutor::Structuur> all;
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) all.push_back(*tutor::parse_structuur(f.tekst));
  return *tutor::Catalogus::from_structures(std::move(all));
}

void BM_ClassifyBuiltIn(benchmark::State& state) {
  const tutor::Catalogus catalogus = builtin_catalogue();
  const auto positions = game_pawns();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& [w, b] = positions[i];
    i = i + 1 == positions.size() ? 0 : i + 1;
    auto found = catalogus.classify(w, b);
    hits += found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits_per_position"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
}
BENCHMARK(BM_ClassifyBuiltIn);

// One position each: the start position (no hit) and a French Winawer
// position with three hits, whose copies of id and name are part of the cost.
void BM_ClassifyFen(benchmark::State& state) {
  const tutor::Catalogus catalogus = builtin_catalogue();
  const char* fen = state.range(0) == 0 ? "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
                                        : "rnbqk2r/pp2nppp/4p3/2ppP3/3P4/P1P5/2P2PPP/R1BQKBNR w KQkq - 1 7";
  const auto [w, b] = *tutor::pion_bitboards(fen);
  for (auto _ : state) {
    auto found = catalogus.classify(w, b);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ClassifyFen)->Arg(0)->Arg(1);

// Bare AND-and-compare tests over the catalogue's masks: one per entry
// (argument 35), and every mask of every entry, the colour-reversed test of
// the entries that allow it counted again (argument 0): what classification
// would cost if it were nothing but mask tests and never stopped early.
void BM_BareMaskTests(benchmark::State& state) {
  std::vector<uint64_t> masks;
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) {
    tutor::Structuur s = *tutor::parse_structuur(f.tekst);
    tutor::SkeletMatcher m = *tutor::SkeletMatcher::compile(s.id, s.pionnen);
    for (int pass = 0; pass < (s.spiegel ? 2 : 1); ++pass)
      for (const tutor::ZijdeMasker* z : {&m.wit, &m.zwart}) {
        masks.insert(masks.end(), z->aanwezig_maskers.begin(), z->aanwezig_maskers.end());
        masks.push_back(z->verboden_masker);
        for (const auto& g : z->lijn_groepen) masks.insert(masks.end(), g.begin(), g.end());
      }
  }
  if (state.range(0) > 0) masks.resize(static_cast<std::size_t>(state.range(0)));
  const auto positions = game_pawns();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [w, b] = positions[i];
    i = i + 1 == positions.size() ? 0 : i + 1;
    uint64_t passed = 0;
    for (std::size_t k = 0; k < masks.size(); ++k) passed += ((k & 1 ? b : w) & masks[k]) != 0;
    benchmark::DoNotOptimize(passed);
  }
  state.counters["tests"] = static_cast<double>(masks.size());
}
BENCHMARK(BM_BareMaskTests)->Arg(35)->Arg(0);

// What every classification request does with the built-in texts.
void BM_ReadAndCompileBuiltIn(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<tutor::Structuur> all;
    all.reserve(tutor::EMBEDDED.size());
    for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) all.push_back(*tutor::parse_structuur(f.tekst));
    auto catalogus = tutor::Catalogus::from_structures(std::move(all));
    benchmark::DoNotOptimize(catalogus);
  }
  std::size_t bytes = 0;
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) bytes += f.tekst.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadAndCompileBuiltIn)->Unit(benchmark::kMicrosecond);

void BM_TomlParseOnlyBuiltIn(benchmark::State& state) {
  for (auto _ : state) {
    for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) {
      toml::table doc = toml::parse(f.tekst);
      benchmark::DoNotOptimize(doc);
    }
  }
  std::size_t bytes = 0;
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) bytes += f.tekst.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TomlParseOnlyBuiltIn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
