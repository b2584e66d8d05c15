// Live analysis as the page gets it: a stream that re-points an engine at a
// position and sends messages of that search's lines, at most one per line
// number per 100 ms (engine/update_thinning.h), each line as SAN moves from
// the analysed position with its score from White's side; and the stops
// that end such streams.
//
// A stop ends exactly the streams that began before it. The page sends
// "stop" for the stream it leaves and the next stream's start one right
// after the other, and their tasks may run in either order; so the order is
// fixed where the commands are received: a stream takes its ticket and a
// stop its place there (AnalysisStops), and later compare the two.
//
// Thread contract: AnalysisStops may be used from any thread at once; a
// Ticket belongs to one stream. stream_analysis runs as one task for the
// stream's whole life; its sink is called from that task only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "runtime/runtime.h"

namespace engine {

// One analysis message: {"depth", "lines", "nps"} with, per line, {"cp",
// "depth", "draw_rep", "end_fen", "mate", "pv"}: at most 12 SAN moves, the
// end position and the repetition test over the whole line, and the scores
// turned from the side to move of `fen` (as our FEN reader reads it) to
// White's side. `lines` must not be empty.
std::string analysis_message(std::string_view fen, const Lines& lines);

// The stops of live analysis streams, counted.
class AnalysisStops {
 public:
  // What a stream holds: the number of stops made before it began.
  class Ticket {
   public:
    // True once a stop was made after the ticket was taken.
    bool stopped() const;
    // Finishes once stopped() is true.
    runtime::Task<void> wait();

   private:
    friend class AnalysisStops;
    Ticket(uint64_t before, runtime::WatchReceiver<uint64_t> stops) : before_(before), stops_(std::move(stops)) {}
    uint64_t before_;
    runtime::WatchReceiver<uint64_t> stops_;
  };

  explicit AnalysisStops(const runtime::Executor& executor);

  // The ticket of a stream that begins now.
  Ticket begin_stream();
  // Ends every stream whose ticket was taken before this call.
  void stop_all();

 private:
  std::mutex mutex_;  // orders stop_all against begin_stream
  uint64_t stops_ = 0;
  runtime::WatchSender<uint64_t> tx_;
  runtime::WatchReceiver<uint64_t> rx_;
};

// Where a stream's messages go.
struct AnalysisSink {
  std::function<bool(std::string message)> send;  // false: refused, the stream ends
  std::function<bool()> listening;                // false: the page has gone
};

// Streams the analysis of `fen` with `lines` lines (0 becomes 1, above 8
// becomes 8) on `engine` until the ticket's stop, the end of the engine's
// output, or a page that refuses a message or has gone; a stop or a page
// that has gone is seen within 100 ms. Updates are thinned as
// UpdateThinning says: a held-back update goes out when its 100 ms are over
// though the engine be silent, and when the engine's output ends. At its end the stream stops its own
// search, never a newer one that took the engine over. A stream stopped
// before it could start leaves the engine alone. Fails when the analysis
// cannot start (the driver's error; nothing is sent then) and when the
// engine breaks during the stream (its failure(), such as Ended).
runtime::Task<Result<void>> stream_analysis(EngineRef engine, std::string fen, uint8_t lines,
                                            AnalysisStops::Ticket ticket, AnalysisSink sink);

}  // namespace engine
