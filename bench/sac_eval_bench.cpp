// The sacrifice evaluation on Debian's Stockfish:
// - 200 candidates at depth 10: the job's wall time (engine start, store
//   reads, batches and progress included) against the same eval_at_depth
//   calls made directly on one engine started the same way;
// - a cancel during a depth-30 search: the time from the cancel route's
//   answer until the progress route reads `done`.
// A program of its own (it needs a database and whole runs, not loops).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "rules/fen.h"
#include "rules/position.h"
#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/router.h"
#include "server/sac_eval.h"
#include "store/db.h"
#include "store/sacrifice_records.h"
#include "store/tables.h"
#include "zelk/zelk.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kStockfish = "/usr/games/stockfish";

// Positions from seeded random play: the candidate's position and the one
// two plies later.
std::vector<store::SacrificeHit> candidates(int n) {
  std::vector<store::SacrificeHit> out;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  while (static_cast<int>(out.size()) < n) {
    rules::Chess pos;
    const int plies = 8 + static_cast<int>(next() % 30);
    std::string before;
    bool ended = false;
    for (int p = 0; p < plies + 2 && !ended; ++p) {
      if (p == plies) before = rules::write_fen(pos);
      auto moves = pos.legal_moves();
      if (moves.empty()) ended = true;
      else pos.play_unchecked(moves[next() % moves.size()]);
    }
    auto after_moves = pos.legal_moves();
    if (ended || after_moves.empty()) continue;
    store::SacrificeHit h;
    h.game_id = static_cast<uint32_t>(out.size());
    h.ply = static_cast<uint16_t>(plies + 1);
    h.san = "x";
    h.fen_before = before;
    h.fen_after = rules::write_fen(pos);
    h.fen_after_ply = static_cast<uint16_t>(plies + 2);
    out.push_back(std::move(h));
  }
  return out;
}

void put_all(store::Db& db, const std::vector<store::SacrificeHit>& hits) {
  auto txn = db.store().begin_write();
  if (!txn) throw std::runtime_error("begin_write");
  {
    auto table = txn->open_table(store::tables::kSacrifices);
    if (!table) throw std::runtime_error("open_table");
    for (const auto& h : hits) {
      const auto bytes = store::encode_sacrifice_hit(h);
      if (!table->insert(store::sacrifice_key(h.game_id, h.ply), zelk::ByteView(bytes))) throw std::runtime_error("insert");
    }
  }
  if (!txn->commit()) throw std::runtime_error("commit");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double run_job(runtime::Runtime& rt, const server::Shared& state, const std::vector<store::SacrificeHit>& hits) {
  put_all(*state->db(), hits);
  const auto t0 = Clock::now();
  auto claim = server::claim_job(state->sac_eval, server::kEvalRunning);
  if (!claim) throw std::runtime_error("claim");
  claim->record().reset();
  server::SacEvalParams params;
  params.engine_path = kStockfish;
  params.depth = 10;
  server::spawn_sac_eval_job(state, *std::move(claim), params);
  if (!state->jobs.wait_idle(std::chrono::hours(1))) throw std::runtime_error("job did not end");
  const auto t1 = Clock::now();
  if (state->sac_eval.parsed.load() != hits.size()) throw std::runtime_error("job judged too few");
  (void)rt;
  return seconds(t1 - t0);
}

double run_direct(runtime::Runtime& rt, const std::vector<store::SacrificeHit>& hits) {
  const auto t0 = Clock::now();
  rt.block_on([&]() -> runtime::Task<void> {
    auto e = co_await engine::Engine::spawn("stockfish", kStockfish, {});
    if (!e) throw std::runtime_error(e.error().text());
    for (const auto& h : hits) {
      auto b = co_await (*e)->eval_at_depth(h.fen_before, 10);
      auto a = co_await (*e)->eval_at_depth(h.fen_after, 10);
      if (!b || !a) throw std::runtime_error("eval failed");
    }
  }());
  return seconds(Clock::now() - t0);
}

double cancel_latency(runtime::Runtime& rt, const server::Shared& state, const std::vector<store::SacrificeHit>& one) {
  put_all(*state->db(), one);
  auto call = [&](const char* method, const std::string& path) {
    auto r = rt.block_on(server::dispatch(state, method, path, std::nullopt));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  };
  call("POST", std::string("/api/sacrifices/eval?depth=30&engine=") + kStockfish);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well into the depth-30 search
  call("POST", "/api/sacrifices/eval/cancel");
  const auto t0 = Clock::now();
  while (call("GET", "/api/sacrifices/eval/progress")["done"] != true) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double s = seconds(Clock::now() - t0);
  if (!state->jobs.wait_idle(std::chrono::minutes(1))) throw std::runtime_error("job did not end");
  return s;
}

}  // namespace

int main() {
  if (!std::filesystem::exists(kStockfish)) {
    std::fprintf(stderr, "%s is missing\n", kStockfish);
    return 1;
  }
  runtime::ignore_sigpipe();
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("marolin-sac-eval-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    runtime::Runtime rt;
    auto manager = server::DbManager::open_main(dir / "chess.zelk", dir / "chess.collections");
    if (!manager) throw std::runtime_error(manager.error());
    auto state = server::make_app_state(std::move(*manager), engine::EngineState{{}, dir / "engines.json", std::nullopt},
                                        dir / "nets", rt.executor());
    const auto hits = candidates(200);
    std::vector<double> job, direct;
    for (int round = 0; round < 2; ++round) {
      direct.push_back(run_direct(rt, hits));
      job.push_back(run_job(rt, state, hits));
      fmt::print("round {}: direct {:.2f} s, job {:.2f} s\n", round + 1, direct.back(), job.back());
    }
    const double d = *std::min_element(direct.begin(), direct.end());
    const double j = *std::min_element(job.begin(), job.end());
    fmt::print("200 candidates at depth 10 (best of {}): direct {:.2f} s, job {:.2f} s, job/direct {:+.1f}%\n",
               direct.size(), d, j, (j / d - 1) * 100);

    std::vector<double> cancels;
    const std::vector<store::SacrificeHit> one(hits.begin(), hits.begin() + 1);
    for (int i = 0; i < 5; ++i) cancels.push_back(cancel_latency(rt, state, one));
    std::sort(cancels.begin(), cancels.end());
    fmt::print("cancel during a depth-30 search until progress reads done: median {:.1f} ms, max {:.1f} ms\n",
               cancels[cancels.size() / 2] * 1000, cancels.back() * 1000);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
