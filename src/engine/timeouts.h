// The driver's time limits (engine/engine.h), apart so that what keeps
// them for the engines it starts (the engine state) need not include the
// driver.
#pragma once

#include <chrono>

namespace engine {

// Time limits of the waits that the protocol leaves open.
struct Timeouts {
  // For the "readyok" that ends the handshake of a freshly started engine.
  // Whoever starts an engine waits this long at most, with the engine list
  // and the page's engine choice waiting on the outcome: an engine that
  // has not answered by then is taken to be one that never will.
  std::chrono::milliseconds start_ready{10'000};
  // For a stopped search's own "bestmove"; past it the engine is given up
  // as one that will never answer.
  std::chrono::milliseconds stopped_bestmove{10'000};
  // For the "readyok" of the barrier when re-pointing; past it the engine
  // is given up.
  std::chrono::milliseconds barrier_ready{10'000};
  // Added to a move's think time to wait for its "bestmove".
  std::chrono::milliseconds bestmove_grace{5'000};
  // For the "bestmove" of a fixed-depth evaluation.
  std::chrono::milliseconds depth_reply{120'000};
};

}  // namespace engine
