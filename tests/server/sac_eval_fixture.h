// Shared pieces of the sacrifice evaluation's tests: the state fixture with
// candidates written straight into the active database, distinct legal
// positions to script the fake engine with, and the job run to its end.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/fake_engine.h"
#include "server/sac_eval.h"
#include "server_fixture.h"
#include "store/db.h"
#include "store/sacrifice_fixture.h"
#include "store/sacrifice_review.h"
#include "support/db_internals.h"

namespace server::testing {

using store::SacrificeHit;
using store::SacVerdict;

// A legal position per index 0..49: the white king on square i (a1 = 0,
// skipping the squares next to h8), the black king on h8.
inline std::string position(int i) {
  static const std::vector<int> squares = [] {
    std::vector<int> out;
    for (int sq = 0; sq < 64; ++sq)
      if (sq != 54 && sq != 55 && sq != 62 && sq != 63) out.push_back(sq);
    return out;
  }();
  const int king = squares.at(static_cast<std::size_t>(i));
  std::string board;
  for (int rank = 7; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      const int sq = rank * 8 + file;
      const char piece = sq == king ? 'K' : sq == 63 ? 'k' : 0;
      if (!piece) {
        ++empty;
        continue;
      }
      if (empty) board += std::to_string(empty);
      empty = 0;
      board += piece;
    }
    if (empty) board += std::to_string(empty);
    if (rank) board += '/';
  }
  return board + " w - - 0 1";
}

// A script section for a position, keyed by the FEN the driver sends.
inline std::string section(const std::string& fen, const std::string& actions) {
  auto sent = engine::engine_fen(fen);
  if (!sent) throw std::runtime_error("bad test position " + fen);
  return "fen " + *sent + "\n" + actions + "\n";
}

inline std::string scored(int cp) { return "info depth 5 score cp " + std::to_string(cp) + " pv a1a2\nbestmove a1a2"; }

inline SacrificeHit candidate(uint32_t game, uint16_t ply, std::string before, std::string after, uint16_t after_ply) {
  SacrificeHit h;
  h.game_id = game;
  h.ply = ply;
  h.san = "Bxh7+";
  h.material_delta_cp = -230;
  h.fen_before = std::move(before);
  h.fen_after = std::move(after);
  h.fen_after_ply = after_ply;
  return h;
}

// The quick waits of the tests (the job's defaults are 30 s and 120 s):
// what an engine that never answers costs, yet far beyond what the fake,
// which answers at once, takes on a busy machine.
inline SacEvalWaits quick_waits() { return SacEvalWaits{5000ms, 5000ms, 5000ms}; }

struct EvalFixture : StateFixture {
  const auto& store() { return store::DbInternals::store(*state->db()); }
  void put(const SacrificeHit& h) { store::testing::put_hit(store(), h); }
  std::vector<SacrificeHit> stored() { return store::testing::stored_candidates(store()); }
  std::size_t pending() {
    auto p = store::pending_sacrifices(*state->db());
    EXPECT_TRUE(p);
    return p ? p->size() : 0;
  }

  // Starts the job on the claimed slot, as the start route does.
  void start(const std::string& engine_path, SacEvalParams params = {}, SacEvalWaits waits = quick_waits()) {
    auto claim = claim_job(state->sac_eval, kEvalRunning);
    ASSERT_TRUE(claim.has_value());
    claim->record().reset();
    params.engine_path = engine_path;
    spawn_sac_eval_job(state, *std::move(claim), std::move(params), waits);
  }
  json progress() { return ok("GET", "/api/sacrifices/eval/progress"); }
  // The progress answer once the job has ended.
  json finished() {
    EXPECT_TRUE(state->jobs.wait_idle(kPatience));
    json p = progress();
    EXPECT_EQ(p["done"], true);
    EXPECT_EQ(p["running"], false);
    return p;
  }
  // Starts the job and waits for its end.
  json run(const std::string& engine_path, SacEvalParams params = {}, SacEvalWaits waits = quick_waits()) {
    start(engine_path, std::move(params), waits);
    return finished();
  }
};

inline json counts(uint32_t sacrifice, uint32_t blunder, uint32_t unclear, bool cancelled = false) {
  return json{{"blunder", blunder}, {"cancelled", cancelled}, {"sacrifice", sacrifice}, {"unclear", unclear}};
}

}  // namespace server::testing
