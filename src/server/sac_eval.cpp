// The sacrifice evaluation job and its rules: the verdict table, the side
// of the after-score, and which engine programs a start may run.
#include "server/sac_eval.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "store/db.h"
#include "store/sacrifice_review.h"

namespace server {

namespace {

using store::KeyedSacrifice;
using store::SacVerdict;

// Judged candidates written per store transaction.
constexpr std::size_t kBatch = 25;

// Centipawn arithmetic on the engine's 32-bit scores without overflow.
int32_t clamp_cp(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// What one engine call gave: a score; an answer without a centipawn score
// (a mate, no scored line, a position the engine must not be given); no
// answer at all, the engine having failed; or the user's cancel.
enum class Outcome { Scored, Unscored, NoAnswer, Cancelled };

struct Evaluation {
  Outcome outcome = Outcome::Unscored;
  int32_t cp = 0;       // Scored
  std::string failure;  // NoAnswer: why, as the job's error tells it
};

// "binnen {n} s" for a limit of whole seconds ("{n} ms" else).
std::string within(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("binnen {} s", limit.count() / 1000);
  return fmt::format("binnen {} ms", limit.count());
}

runtime::Task<Evaluation> evaluate(engine::Engine& eng, const std::string& fen, const SacEvalParams& params,
                                   const SacEvalWaits& waits, const engine::WaitControl& control) {
  const auto began = std::chrono::steady_clock::now();
  auto e = co_await eng.eval_at_depth(fen, params.depth, control);
  if (!e) {
    switch (e.error().code) {
      case engine::ErrorCode::Stopped: co_return Evaluation{Outcome::Cancelled, 0, {}};
      case engine::ErrorCode::Unresponsive:
        co_return Evaluation{Outcome::NoAnswer, 0, "engine reageert niet: " + readyok_missed_text(waits.ready)};
      case engine::ErrorCode::InvalidFen:
      case engine::ErrorCode::InvalidText:
        // A stored position the engine must not be given: no evaluation.
        co_return Evaluation{Outcome::Unscored, 0, {}};
      case engine::ErrorCode::Io:
      case engine::ErrorCode::Ended:
      case engine::ErrorCode::Unreadable:
      case engine::ErrorCode::OptionRefused: break;
    }
    co_return Evaluation{Outcome::NoAnswer, 0, e.error().text()};
  }
  if (!*e) {
    // Its output ended: it exited, or wrote what is no text (the driver
    // tells which).
    if (eng.ended()) co_return Evaluation{Outcome::NoAnswer, 0, eng.failure().text()};
    // The driver gives a search up only after the search limit, counted
    // from the start of the search; an answer without a scored line of
    // its own comes before.
    if (std::chrono::steady_clock::now() - began >= waits.search) {
      co_return Evaluation{Outcome::NoAnswer, 0, "engine reageert niet: geen bestmove " + within(waits.search)};
    }
    co_return Evaluation{Outcome::Unscored, 0, {}};
  }
  if (!(*e)->cp) co_return Evaluation{Outcome::Unscored, 0, {}};  // a mate score, a score that does not read
  co_return Evaluation{Outcome::Scored, *(*e)->cp, {}};
}

runtime::Task<Result<void>> save_batch(store::Db& db, std::vector<KeyedSacrifice>& batch) {
  auto write = [&db, &batch] { return store::save_sacrifice_evals(db, std::span<const KeyedSacrifice>(batch)); };
  auto saved = co_await runtime::run_blocking(write);
  if (!saved) co_return base::fail(saved.error().to_string());
  batch.clear();
  co_return Result<void>{};
}

// The job's own engine, started and past its handshake.
runtime::Task<engine::Result<engine::EngineRef>> start_engine(const SacEvalParams& params, const SacEvalWaits& waits,
                                                              const engine::WaitControl& control) {
  engine::Timeouts timeouts;
  timeouts.start_ready = waits.ready;
  timeouts.barrier_ready = waits.ready;
  timeouts.depth_reply = waits.search;
  timeouts.stopped_bestmove = waits.stopped_search;
  co_return co_await engine::Engine::spawn("stockfish", params.engine_path, {}, timeouts, control);
}

std::string start_failure_text(const engine::Error& error, const SacEvalWaits& waits) {
  return "kon engine niet starten: " +
         (error.code == engine::ErrorCode::Unresponsive ? readyok_missed_text(waits.ready) : error.text());
}

runtime::Task<Result<nlohmann::json>> run_sac_eval(Shared state, SacEvalParams params, SacEvalWaits waits) {
  // The target is fixed when the task begins, and cannot be emptied or
  // archived while the job holds it.
  JobDb db = state->active_for_job();
  SacJobProgress& record = state->sac_eval;
  auto read_pending = [&db] { return store::pending_sacrifices(*db); };
  {
    auto counted = co_await runtime::run_blocking(read_pending);
    record.total.store(counted ? counted->size() : 0);
  }
  const engine::WaitControl control{waits.ready, &record.cancel};

  EvalSacrificesResult result;
  std::vector<KeyedSacrifice> batch;
  engine::EngineRef eng;
  {
    auto spawned = co_await start_engine(params, waits, control);
    if (spawned) {
      eng = *std::move(spawned);
    } else if (spawned.error().code == engine::ErrorCode::Stopped) {
      result.cancelled = true;
    } else {
      co_return base::fail(start_failure_text(spawned.error(), waits));
    }
  }
  // Candidates left pending because the engine gave no answer, and the
  // last reason why.
  uint64_t unjudged = 0;
  std::string failure;
  uint64_t n = 0;
  if (eng) {
    auto pending = co_await runtime::run_blocking(read_pending);
    if (!pending) co_return base::fail(pending.error().to_string());
    n = pending->size();
    uint64_t judged_by_engine = 0;  // since the engine in hand was started
    for (uint64_t k = 1; k <= n; ++k) {
      const auto& [key, hit] = (*pending)[k - 1];
      if (!eng) {
        auto spawned = co_await start_engine(params, waits, control);
        if (!spawned) {
          if (spawned.error().code == engine::ErrorCode::Stopped) {
            result.cancelled = true;
          } else {
            failure = start_failure_text(spawned.error(), waits);
            unjudged += n - k + 1;
          }
          break;
        }
        eng = *std::move(spawned);
        judged_by_engine = 0;
      }
      const Evaluation before = co_await evaluate(*eng, hit.fen_before, params, waits, control);
      Evaluation after;
      if (before.outcome == Outcome::Scored || before.outcome == Outcome::Unscored) {
        after = co_await evaluate(*eng, hit.fen_after, params, waits, control);
      }
      if (before.outcome == Outcome::Cancelled || after.outcome == Outcome::Cancelled) {
        result.cancelled = true;  // the candidate in hand stays pending
        break;
      }
      if (before.outcome == Outcome::NoAnswer || after.outcome == Outcome::NoAnswer) {
        // An engine that gave no answer judged nothing: the candidate stays
        // pending for the next run. The engine is given up (killed and
        // reaped), whatever it is still doing, and a fresh one takes the
        // next candidate; an engine that fails before it has judged a
        // single candidate would only fail the others too, one search
        // limit each, so the run ends there.
        ++unjudged;
        failure = before.outcome == Outcome::NoAnswer ? before.failure : after.failure;
        eng.reset();
        if (judged_by_engine == 0) {
          unjudged += n - k;
          break;
        }
      } else {
        store::SacrificeHit judged = hit;
        if (before.outcome == Outcome::Scored && after.outcome == Outcome::Scored) {
          judged.eval_before_cp = before.cp;
          judged.eval_after_cp = mover_after_cp(hit.ply, hit.fen_after_ply, after.cp);
          judged.verdict = judge_sacrifice(*judged.eval_before_cp, *judged.eval_after_cp, params);
        } else {
          judged.verdict = SacVerdict::Unclear;  // the stored evaluations stay as they were
        }
        switch (judged.verdict) {
          case SacVerdict::Sacrifice: ++result.sacrifice; break;
          case SacVerdict::Blunder: ++result.blunder; break;
          default: ++result.unclear; break;
        }
        ++judged_by_engine;
        batch.emplace_back(key, std::move(judged));
        if (batch.size() == kBatch) {
          auto saved = co_await save_batch(*db, batch);
          if (!saved) co_return base::fail(saved.error());
        }
      }
      record.parsed.store(k);
      record.total.store(n);
      if (record.cancel.load()) {
        result.cancelled = true;
        break;
      }
    }
    // Killed and reaped here, before the last write: the engine has
    // nothing left to do.
    eng.reset();
  }

  // The candidates judged are kept also when others could not be.
  auto saved = co_await save_batch(*db, batch);
  if (!saved) co_return base::fail(saved.error());
  // A run the user stopped ends as stopped, with what it judged, also when
  // an engine had failed before: what is left pending is the next run's.
  if (unjudged > 0 && !result.cancelled) co_return base::fail(fmt::format("{} ({} van {} kandidaten niet beoordeeld)", failure, unjudged, n));
  co_return to_json(result);
}

}  // namespace

nlohmann::json to_json(const EvalSacrificesResult& r) {
  return nlohmann::json{
      {"blunder", r.blunder}, {"cancelled", r.cancelled}, {"sacrifice", r.sacrifice}, {"unclear", r.unclear}};
}

store::SacVerdict judge_sacrifice(int32_t before_cp, int32_t after_cp, const SacEvalParams& params) {
  const int64_t b = before_cp;
  const int64_t a = after_cp;
  if (b <= params.already_lost_cp) return SacVerdict::Unclear;
  if (a >= b - params.sac_tolerance_cp) return SacVerdict::Sacrifice;
  if (a <= b - params.blunder_margin_cp) return SacVerdict::Blunder;
  return SacVerdict::Unclear;
}

int32_t mover_after_cp(uint16_t ply, uint16_t fen_after_ply, int32_t engine_cp) {
  return (ply % 2 == fen_after_ply % 2) ? clamp_cp(-int64_t{engine_cp}) : engine_cp;
}

std::string readyok_missed_text(std::chrono::milliseconds limit) { return "geen readyok " + within(limit); }

base::Result<std::string, std::string> allowed_engine_path(const std::optional<std::string>& asked,
                                                           const std::vector<engine::EngineConfig>& configs,
                                                           const std::filesystem::path& home,
                                                           const engine::DetectPlaces& places) {
  if (!asked) return engine::resolve_stockfish_path(std::nullopt, home, places);
  for (const auto& c : configs) {
    if (c.path == *asked) return *asked;
  }
  auto found = engine::resolve_stockfish_path(std::nullopt, home, places);
  if (found && *found == *asked) return *asked;
  return base::fail(std::string("onbekende engine"));
}

void spawn_sac_eval_job(const Shared& state, JobClaim<SacJobProgress> claim, SacEvalParams params,
                        SacEvalWaits waits) {
  spawn_job(state, std::move(claim), [state, params = std::move(params), waits] {
    return run_sac_eval(state, params, waits);
  });
}

}  // namespace server
