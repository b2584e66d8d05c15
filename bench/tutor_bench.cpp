// Speed of the pawn-structure tutor's two per-request costs: classifying one
// position against the built-in catalogue (beside the same number of bare
// AND-and-compare tests as a yardstick), and reading and compiling the
// built-in entry texts (beside toml++ parsing the same texts and nothing
// more); and of the whole content check that CI runs on every change.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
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

tutor::Catalogus builtin_catalogue() { return tutor::Catalogus::from_texts(tutor::EMBEDDED); }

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

// What every classification request does with the built-in texts: read
// each one and compile its skeleton into the catalogue.
void BM_ReadAndCompileBuiltIn(benchmark::State& state) {
  for (auto _ : state) {
    tutor::Catalogus catalogus = tutor::Catalogus::from_texts(tutor::EMBEDDED);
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

// The built-in texts carry no teaching content yet. These stand-ins give
// every entry content of the size the finished catalogue will have (about
// fifteen plans, six of them reactions, defence, pieces, sacrifices, endgame
// notes and a model game, some 10 KB per entry), so the cost of reading it is
// known before it is written.
std::vector<std::string> with_content() {
  const std::string zin = "Wit speelt op de damevleugel met b4-b5 en zwart antwoordt in het centrum met e5. ";
  auto tekst = [&](int zinnen) {
    std::string t;
    for (int i = 0; i < zinnen; ++i) t += zin;
    return t;
  };
  auto plan = [&](const std::string& header) {
    return "[[" + header + "]]\nnaam = \"Minderheidsaanval\"\nuitleg = \"\"\"\n" + tekst(4) +
           "\"\"\"\nhefbomen = [\"b4\", \"b5\", \"bxc6\"]\nstukroutes = [\"Pc3-a4-c5\", \"Ld3xh7\"]\nvelden = [\"c5\", \"c6\"]\n";
  };
  std::vector<std::string> out;
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) {
    std::string t(f.tekst);
    // Entries of the built-in catalogue may already carry some of the
    // content; only what an entry lacks is added (a TOML key or table may
    // not be given twice).
    const auto has = [&t](std::string_view start) { return t.find(start) != std::string::npos; };
    const std::size_t first_table = t.find("\n[");
    if (!has("\nbeschrijving =")) t.insert(first_table, "\nbeschrijving = \"\"\"\n" + tekst(8) + "\"\"\"\n");
    if (!has("\nkenmerken =")) {
      t.insert(t.find("\n["), "\nkenmerken = [\"" + tekst(1) + "\", \"" + tekst(1) + "\", \"" + tekst(1) + "\", \"" +
                                  tekst(1) + "\"]\n");
    }
    for (const char* side : {"wit", "zwart"}) {
      for (int i = 0; i < 3; ++i) {
        t += plan(std::string("plannen.") + side);
        t += plan(std::string("plannen.") + side + ".reacties");
      }
      t += plan(std::string("verdediging.") + side);
      t += plan(std::string("offers.") + side);
      if (has(std::string("\n[stukken.") + side + "]")) continue;
      t += std::string("[stukken.") + side + "]\nsterk = [{ stuk = \"P\", velden = [\"e5\", \"c5\"], uitleg = \"" +
           tekst(1) + "\" }]\nzwak = [{ stuk = \"L\", velden = [\"c8\"], uitleg = \"" + tekst(1) + "\" }]\n";
    }
    if (!has("\n[eindspel]")) {
      t += "[eindspel]\noverwegingen = [\"" + tekst(1) + "\", \"" + tekst(1) + "\", \"" + tekst(1) + "\", \"" +
           tekst(1) + "\"]\n";
    }
    t += "[[voorbeeldpartijen]]\nspelers = \"Botvinnik – Keres\"\njaar = 1952\nopmerking = \"" + tekst(1) + "\"\n";
    out.push_back(std::move(t));
  }
  return out;
}

void BM_ReadAndCompileWithContent(benchmark::State& state) {
  const std::vector<std::string> texts = with_content();
  std::vector<tutor::EmbeddedFile> files;
  std::size_t bytes = 0;
  for (const std::string& t : texts) {
    files.push_back({"", t});
    bytes += t.size();
  }
  for (auto _ : state) {
    tutor::Catalogus catalogus = tutor::Catalogus::from_texts(files);
    if (catalogus.structuren().size() != texts.size()) state.SkipWithError("an entry did not read");
    benchmark::DoNotOptimize(catalogus);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["kib"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_ReadAndCompileWithContent)->Unit(benchmark::kMicrosecond);

void BM_TomlParseOnlyWithContent(benchmark::State& state) {
  const std::vector<std::string> texts = with_content();
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      toml::table doc = toml::parse(t);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TomlParseOnlyWithContent)->Unit(benchmark::kMicrosecond);

}  // namespace

// The check behind marolin-tool tutor-check: every entry validated, every
// tabiya replayed and every continuation resolved, and the reach of each
// tabiya over the first plies tested against every structure.
void BM_ContentCheckBuiltIn(benchmark::State& state) {
  for (auto _ : state) {
    tutor::InhoudRapport r = tutor::controleer_inhoud(tutor::EMBEDDED, tutor::EMBEDDED_TABIYAS);
    if (!r.problemen.empty()) state.SkipWithError("the built-in content has problems");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ContentCheckBuiltIn)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
