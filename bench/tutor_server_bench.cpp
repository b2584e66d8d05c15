// Speed of the tutor's routes as the page meets them:
// - classification through dispatch with the built-in catalogue, 20 user
//   structures and 20 user tabiyas (the Home board asks at every stop),
//   beside parsing the same texts and nothing more;
// - the structure coverage over 20,000 stored games of 44 plies with a
//   skeleton that never fits (every game runs its whole window), beside a
//   plain replay of the same stored plies;
// - the built-in tabiyas for a structure at the largest ply limit, beside
//   parsing the nine tabiya files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/replay.h"
#include "pgn/source.h"
#include "rules/position.h"
#include "rules/san.h"
#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/router.h"
#include "server/tutor_ops.h"
#include "store/db.h"
#include "tutor/tutor.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kGames = 20000;
constexpr int kPlies = 44;

std::string random_games(int n, int plies) {
  std::mt19937_64 rng(42);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("[Event \"{}\"]\n[ECO \"A{:02}\"]\n\n", i, i % 100);
    rules::Chess pos;
    for (int ply = 0; ply < plies; ++ply) {
      rules::MoveList legal = pos.legal_moves();
      if (legal.empty()) break;
      rules::Move m = legal[std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng)];
      if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
      out += rules::move_to_san(pos, m) + " ";
      pos = pos.apply_raw(m);
    }
    out += "*\n\n";
  }
  return out;
}

std::string structure_text(int i) {
  return fmt::format(
      "id = \"eigen-{0}\"\nnaam = \"Eigen {0}\"\nspiegel = true\n\n[pionnen.wit]\naanwezig = [\"d4\", \"c2|c3\"]\n"
      "afwezig_lijnen = [\"e\"]\n\n[pionnen.zwart]\naanwezig = [\"d5\", \"e6|e7\"]\nafwezig_lijnen = [\"c\"]\n\n"
      "[[plannen.wit]]\nnaam = \"Minderheidsaanval\"\nuitleg = \"b4-b5 tegen c6.\"\n\n"
      "[voorbeelden]\nfens = [\"rnbqkbnr/pp2pppp/8/3p4/3P4/8/PPP2PPP/RNBQKBNR w KQkq - 0 4\"]\n",
      i);
}

std::string tabiya_text(int i) {
  return fmt::format(
      "id = \"eigen-t{0}\"\nnaam = \"Eigen tabiya {0}\"\ntype = \"theorie\"\neco = \"D35\"\n"
      "zetten = \"1.d4 d5 2.c4 e6 3.Pc3 Pf6 4.cxd5 exd5\"\n"
      "fen = \"rnbqkb1r/ppp2ppp/5n2/3p4/3P4/2N5/PP2PPPP/R1BQKBNR w KQkq - 0 5\"\nuitleg = \"Ruilvariant.\"\n\n"
      "[[vervolgen]]\nzet = \"5.Lg5\"\nnaam = \"Hoofdlijn\"\nuitleg = \"Druk op f6.\"\n",
      i);
}

// A main database with its user folders in a temporary folder, the state
// over it and a runtime; built once for all benchmarks.
struct World {
  fs::path root;
  runtime::Runtime rt;
  server::Shared state;

  World() {
    std::string pattern = (fs::temp_directory_path() / "marolin-tutor-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    ::setenv("MAROLIN_STRUCTURES_DIR", (root / "structures").c_str(), 1);
    ::setenv("MAROLIN_TABIYAS_DIR", (root / "tabiyas").c_str(), 1);
    fs::create_directories(root / "structures");
    fs::create_directories(root / "tabiyas");
    for (int i = 0; i < 20; ++i) {
      std::ofstream(root / "structures" / fmt::format("eigen-{:02}.toml", i)) << structure_text(i);
      std::ofstream(root / "tabiyas" / fmt::format("eigen-t{:02}.toml", i)) << tabiya_text(i);
    }
    auto manager = server::DbManager::open_main(root / "chess.zelk", root / "chess.collections");
    if (!manager) std::abort();
    state = server::make_app_state(*std::move(manager), engine::EngineState{{}, root / "engines.json", std::nullopt},
                                   root / "chess.nets", rt.executor());
    const std::string pgn = random_games(kGames, kPlies);
    pgn::MemorySource source(pgn);
    if (!state->db()->import_batched(source, 5000, nullptr)) std::abort();
  }
  ~World() {
    state.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  json call(const std::string& path, json body) {
    auto r = rt.block_on(server::dispatch(state, "POST", path, std::move(body)));
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().c_str());
      std::abort();
    }
    return r->value();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ClassifyThroughDispatch(benchmark::State& state) {
  World& w = world();
  const json body{{"fen", "r1bq1rk1/pp2bppp/2n1pn2/3p4/3P4/2NBPN2/PP3PPP/R2QK2R w KQ - 0 9"}};
  for (auto _ : state) benchmark::DoNotOptimize(w.call("/api/tutor/classify", body));
}
BENCHMARK(BM_ClassifyThroughDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parsing alone: the 35 built-in structures, the 20 user structures and the
// 20 user tabiyas, read into their records and documents.
void BM_ClassifyParseOnly(benchmark::State& state) {
  std::vector<std::string> structures, tabiyas;
  for (int i = 0; i < 20; ++i) structures.push_back(structure_text(i)), tabiyas.push_back(tabiya_text(i));
  for (auto _ : state) {
    for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) benchmark::DoNotOptimize(tutor::parse_structuur(f.tekst));
    for (const std::string& t : structures) benchmark::DoNotOptimize(tutor::parse_structuur(t));
    for (const std::string& t : tabiyas) benchmark::DoNotOptimize(tutor::toml_document_json(t));
  }
}
BENCHMARK(BM_ClassifyParseOnly)->Unit(benchmark::kMillisecond);

// A skeleton that can never fit: a pawn required and forbidden on d4.
constexpr const char* kNeverFits =
    "id = \"nooit\"\nnaam = \"Nooit\"\nspiegel = true\n[pionnen.wit]\naanwezig = [\"d4\"]\nafwezig_velden = [\"d4\"]\n"
    "[pionnen.zwart]\n";

void BM_CoverageNoMatch(benchmark::State& state) {
  World& w = world();
  json body = json::parse(R"({"eco": ""})");
  body["toml"] = kNeverFits;
  uint64_t scanned = 0;
  for (auto _ : state) {
    json answer = w.call("/api/tutor/structure_coverage", body);
    scanned = answer["scanned"].get<uint64_t>();
    if (!answer["per_eco"].empty()) std::abort();
  }
  state.counters["games"] = static_cast<double>(scanned);
}
BENCHMARK(BM_CoverageNoMatch)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The yardstick: the same stored games walked in one read transaction with
// a plain replay of their first 40 plies and nothing else.
void BM_CoveragePlainReplay(benchmark::State& state) {
  World& w = world();
  const std::shared_ptr<store::Db> db = w.state->db();
  uint64_t plies = 0;
  for (auto _ : state) {
    plies = 0;
    auto r = db->for_each_game([&](uint32_t, const core::GameMeta&, std::span<const uint8_t> moves) -> store::Result<bool> {
      core::walk_positions(moves, [&](uint32_t ply, const rules::Chess& pos) {
        benchmark::DoNotOptimize(pos);
        ++plies;
        return ply < 40;
      });
      return true;
    });
    if (!r) std::abort();
  }
  state.counters["plies"] = static_cast<double>(plies);
}
BENCHMARK(BM_CoveragePlainReplay)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_TabiyasForStructureMaxPly(benchmark::State& state) {
  World& w = world();
  json body = json::parse(R"({"max_ply": 80})");
  body["toml"] = kNeverFits;
  for (auto _ : state) benchmark::DoNotOptimize(w.call("/api/tutor/tabiyas_for_structure", body));
}
BENCHMARK(BM_TabiyasForStructureMaxPly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parsing the nine built-in tabiya files alone, as the route does each time.
void BM_TabiyaFilesParseOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tutor::tabiyas_json());
}
BENCHMARK(BM_TabiyaFilesParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
