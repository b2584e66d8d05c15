// The engine judgement of sacrifice candidates: a background job on the
// `sac_eval` slot that has a UCI engine of its own (never the analysis
// board's engine) evaluate, for every candidate still pending, the position
// before the candidate move and the position at the end of its window, both
// at one fixed depth, and classifies the move from the mover's side:
// unclear when the mover was already lost, a sacrifice when the evaluation
// holds up, a blunder when it collapses, unclear otherwise.
//
// Judged candidates are written 25 at a time, so a cancel or a later store
// failure keeps every batch already written; a cancel, and the end of a run
// in which the engine failed, also write the last, partial batch. A write
// passes over a candidate that a scan has replaced meanwhile
// (store::save_sacrifice_evals). Every wait for the engine is bounded (see
// SacEvalWaits) and a cancel ends the wait in progress at once: the engine
// is told "stop" and the job ends through its normal path.
//
// An engine that gives no answer (no "bestmove" within the search limit, no
// "readyok", its process ended) judges nothing: the candidate stays pending,
// so the next run judges it, and the engine is given up and a fresh one
// started for the next candidate. An engine that fails before it has judged
// a single candidate ends the run, leaving the rest pending too. Such a run
// ends with the error "{reason} ({u} van {n} kandidaten niet beoordeeld)",
// u counting the candidates left pending for want of an answer, the reason
// the driver's own (the engine exited, wrote unreadable output, did not
// answer); the candidates it judged are written all the same. A run the
// user cancelled ends as cancelled, with its counts, whatever failed
// before. Each engine process is killed and reaped when the job lets go
// of it.
//
// Thread contract: spawn_sac_eval_job returns at once; the job runs on the
// state's executor and reaches the database only through its JobDb.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/engine_list.h"
#include "server/jobs.h"
#include "store/sacrifice_records.h"

namespace server {

// The user's choices for one run; the numbers are centipawns.
struct SacEvalParams {
  std::string engine_path;
  uint8_t depth = 14;
  int32_t blunder_margin_cp = 150;
  int32_t sac_tolerance_cp = 50;
  int32_t already_lost_cp = -250;
};

// How long the job waits for the engine.
struct SacEvalWaits {
  // Each "readyok": the handshake's and the one before every search.
  std::chrono::milliseconds ready{30'000};
  // A search's "bestmove"; past it the engine counts as one that gives no
  // answer.
  std::chrono::milliseconds search{120'000};
  // A stopped search's "bestmove" before the next search; past it the
  // search is given up as one that will never answer.
  std::chrono::milliseconds stopped_search{10'000};
};

// The counts of one run; `cancelled` when the user stopped it.
struct EvalSacrificesResult {
  uint32_t sacrifice = 0;
  uint32_t blunder = 0;
  uint32_t unclear = 0;
  bool cancelled = false;
  bool operator==(const EvalSacrificesResult&) const = default;
};

// {"blunder", "cancelled", "sacrifice", "unclear"}.
nlohmann::json to_json(const EvalSacrificesResult& r);

// The verdict on a move with the mover's evaluation before it and at the
// end of its window.
store::SacVerdict judge_sacrifice(int32_t before_cp, int32_t after_cp, const SacEvalParams& params);

// The engine's score of the window's end turned to the mover's side: the
// engine scores for the side to move, which is the mover's opponent when
// `fen_after_ply` lies an even number of plies past `ply`.
int32_t mover_after_cp(uint16_t ply, uint16_t fen_after_ply, int32_t engine_cp);

// "geen readyok binnen {n} s" for a limit of whole seconds ("{n} ms" else).
std::string readyok_missed_text(std::chrono::milliseconds limit);

// The engine program a start may run. Without an asked path: the Stockfish
// that resolve_stockfish_path finds (its failure text otherwise). With one:
// the path itself, when it equals byte for byte the path of an entry of
// `configs` or the path that lookup finds; anything else fails with
// "onbekende engine", so a request can never start another program.
base::Result<std::string, std::string> allowed_engine_path(const std::optional<std::string>& asked,
                                                           const std::vector<engine::EngineConfig>& configs,
                                                           const std::filesystem::path& home,
                                                           const engine::DetectPlaces& places);

// Starts the evaluation of the active database's pending candidates on the
// claimed (and reset) `sac_eval` slot and returns at once. The record counts
// candidates handled (`parsed`) of those pending (`total`) and ends with the
// JSON form of EvalSacrificesResult, or with the failure's text as `error`
// (also when some candidates were left pending, see above).
void spawn_sac_eval_job(const Shared& state, JobClaim<SacJobProgress> claim, SacEvalParams params,
                        SacEvalWaits waits = {});

}  // namespace server
