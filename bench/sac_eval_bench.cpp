// The sacrifice evaluation on Debian's Stockfish:
// - 200 candidates at depth 10: the job's wall time (engine start, store
//   reads, batches and progress included) against the same eval_at_depth
//   calls made directly on one engine started the same way;
// - what the job adds, in parts: 400 evaluations at depth 1 with and
//   without a stop flag on the driver's waits, and one batch write;
// - a cancel during a depth-30 search: the time from the cancel route's
//   answer until the progress route reads `done`.
// Stockfish with two threads does not search a fixed depth in a fixed
// time, so the first figure is the median of alternating rounds (ROUNDS,
// default 6) and needs a quiet machine to say anything within a few percent.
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
#include "store/sacrifice_review.h"
#include "support/db_internals.h"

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
  if (!store::DbInternals::put_sacrifices(db, hits)) throw std::runtime_error("put");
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

double run_direct(runtime::Runtime& rt, const std::vector<store::SacrificeHit>& hits, uint8_t depth = 10,
                  bool stoppable = false) {
  static std::atomic<bool> never{false};
  const engine::WaitControl control{std::nullopt, stoppable ? &never : nullptr};
  const auto t0 = Clock::now();
  rt.block_on([&]() -> runtime::Task<void> {
    auto e = co_await engine::Engine::spawn("stockfish", kStockfish, {});
    if (!e) throw std::runtime_error(e.error().text());
    for (const auto& h : hits) {
      auto b = co_await (*e)->eval_at_depth(h.fen_before, depth, control);
      auto a = co_await (*e)->eval_at_depth(h.fen_after, depth, control);
      if (!b || !a) throw std::runtime_error("eval failed");
    }
  }());
  return seconds(Clock::now() - t0);
}

// One save of 25 judged candidates, as the job writes them.
double batch_write(const server::Shared& state, const std::vector<store::SacrificeHit>& hits) {
  put_all(*state->db(), hits);
  std::vector<store::KeyedSacrifice> batch;
  for (std::size_t i = 0; i < 25; ++i) {
    store::SacrificeHit h = hits[i];
    h.verdict = store::SacVerdict::Unclear;
    batch.emplace_back(store::sacrifice_key(h.game_id, h.ply), h);
  }
  const auto t0 = Clock::now();
  if (!store::save_sacrifice_evals(*state->db(), batch)) throw std::runtime_error("save");
  return seconds(Clock::now() - t0);
}

double cancel_latency(runtime::Runtime& rt, const server::Shared& state, const std::vector<store::SacrificeHit>& one) {
  put_all(*state->db(), one);
  auto call = [&](const char* method, const std::string& path) {
    auto r = rt.block_on(server::dispatch(state, method, path, std::nullopt));
    if (!r) throw std::runtime_error(r.error());
    return r->value();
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
    const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 6;
    std::vector<double> job, direct;
    // Alternating which goes first, so a machine that grows busier or
    // quieter favours neither.
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        direct.push_back(run_direct(rt, hits));
        job.push_back(run_job(rt, state, hits));
      } else {
        job.push_back(run_job(rt, state, hits));
        direct.push_back(run_direct(rt, hits));
      }
      fmt::print("round {}: direct {:.2f} s, job {:.2f} s\n", round + 1, direct.back(), job.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    if (rounds > 0) {
      const double d = median(direct);
      const double j = median(job);
      fmt::print("200 candidates at depth 10 (median of {}): direct {:.2f} s, job {:.2f} s, job/direct {:+.1f}%\n",
                 direct.size(), d, j, (j / d - 1) * 100);
    }

    // The cost of a stop flag on the driver's waits, where searches are
    // shortest: 400 evaluations at depth 1 with and without one.
    std::vector<double> plain, stoppable;
    for (int i = 0; i < 5; ++i) {
      plain.push_back(run_direct(rt, hits, 1, false));
      stoppable.push_back(run_direct(rt, hits, 1, true));
    }
    fmt::print("400 evaluations at depth 1 (median of 5): without a stop flag {:.0f} ms, with one {:.0f} ms\n",
               median(plain) * 1000, median(stoppable) * 1000);

    std::vector<double> writes;
    for (int i = 0; i < 9; ++i) writes.push_back(batch_write(state, hits));
    std::sort(writes.begin(), writes.end());
    fmt::print("one batch of 25 written: median {:.1f} ms, max {:.1f} ms\n", writes[4] * 1000, writes.back() * 1000);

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
