// The `engine` module, on `runtime`, `rules` and `core`, drives UCI engine
// programs: the driver below, the list of engines and their options, analysis
// streams and their stops. It knows no game database, no routes and no window;
// this header is its front.
//
// The UCI engine driver: one engine program run as a child process for its
// whole life, talked to over its standard input and output.
//
// One Engine serves every search. Each new search (an analysis, a move, a
// fixed-depth evaluation) re-points the engine: when a search is running it
// writes "stop" and waits for that search's own "bestmove" (engines may
// answer "isready" before they have finished the stopped search), then
// passes an "isready"/"readyok" barrier, then opens a new search generation.
// A reader task reads every output line: scored "info" lines become Evals
// published as the current list of lines (one per MultiPV index) on a watch
// channel, "readyok" releases a barrier, "bestmove" answers the search it
// belongs to. Each Eval carries the generation of the search whose output it
// was, so consumers drop the lines of any other search.
//
// Positions are checked with our chess rules before anything is written,
// and the engine is given our own FEN of the position; no text with a line
// break reaches the engine, so nothing a caller passes can add commands.
//
// An engine that breaks is never used again: when its output ends (it
// exited, or wrote something that is no text) or it stops answering (no
// "bestmove" for a stopped search, no "readyok" within the limit), its
// process is killed and reaped, every wait on it ends, and every later
// operation fails with why it broke (ErrorCode::Ended, Unreadable or
// Unresponsive). The driver does not start a new one; whoever holds the
// engine does (broken() tells them). Giving up an engine that ignored
// "stop" is also what keeps the lines of a search it was told to end from
// ever reaching a later search.
//
// Thread contract: an Engine is shared by counted reference (EngineRef) and
// its operations may be called from several tasks at once. Writes to the
// engine are ordered by one asynchronous lock; a re-pointing holds it from
// "stop" to the start of its search, so searches never interleave. A move or
// evaluation waits for its answer without the lock. Waits are bounded (see
// Timeouts). Dropping the last reference sends "quit" and closes the
// engine's input; its process ends in the background (EngineProcesses: a
// process that does not go by itself is sent SIGTERM after 1 s and SIGKILL
// after 2 s) and is reaped; the reader then ends by itself. Every Engine
// must be dropped before the runtime it was started on.
//
// A caller that must be able to give up (a job the user cancels) passes a
// WaitControl to spawn and eval_at_depth: its stop flag ends any wait of
// the call within a few milliseconds, and its ready limit replaces the
// engine's own limit on the "readyok" waits of that call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/writable_pipe.hpp>

#include "engine/error.h"
#include "engine/timeouts.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"

namespace engine {

// One parsed analysis line.
struct Eval {
  uint64_t generation = 0;   // the search the line belongs to
  uint8_t multipv = 1;       // 1-based line index; 1 when the line names none
  uint8_t depth = 0;         // 0 when absent or unreadable
  uint8_t seldepth = 0;      // 0 when absent or unreadable
  std::optional<int32_t> cp;    // side-to-move relative, as the engine says
  std::optional<int32_t> mate;  // moves to mate, side-to-move relative; never 0
                                // ("mate 0", already mated, reads as -1)
  uint64_t nps = 0;
  std::vector<std::string> pv;  // UCI move texts

  friend bool operator==(const Eval&, const Eval&) = default;
};

// The current lines of the latest search, in ascending MultiPV order.
using Lines = std::vector<Eval>;

// The Eval of one engine output line (the whole line, "info" included), or
// nothing when the line carries no score.
std::optional<Eval> parse_info(std::string_view line, uint64_t generation);

// The FEN we send for a position text: our own writer's form of it, with
// castling rights that no king and rook could use dropped. Refuses texts our
// rules cannot read and positions whose side not to move is in check
// (engines capture the king or crash on them).
Result<std::string> engine_fen(std::string_view fen);

// Per-call controls of the waits of spawn and eval_at_depth. The default
// leaves the engine's Timeouts in charge and cannot be stopped.
struct WaitControl {
  // Replaces the Timeouts limit of each "readyok" wait of the call.
  std::optional<std::chrono::milliseconds> ready_limit;
  // Set by another task to give the call up: the call's current wait ends
  // within kStopPoll, a search it has started is sent "stop", and the call
  // fails with ErrorCode::Stopped. Must outlive the call.
  const std::atomic<bool>* stop = nullptr;
};

// How often a wait looks at a WaitControl's stop flag.
inline constexpr std::chrono::milliseconds kStopPoll{5};

class Engine;
using EngineRef = std::shared_ptr<Engine>;

class Engine {
 public:
  using Option = std::pair<std::string, std::string>;  // name, value
  using Options = std::vector<Option>;

  // Starts the program at `path` with no arguments (standard error
  // discarded), writes "uci", "setoption name Threads value 2", every option
  // whose value is not blank as "setoption name {} value {}" (the value
  // untrimmed), and waits for the "readyok" of an "isready". The whole
  // handshake lasts at most control.ready_limit, else timeouts.start_ready
  // (Unresponsive). A start failure is the operating system's error; a
  // program that ends before it answered is Ended, one whose output is no
  // text Unreadable. Any failure, a stop included, kills and reaps the
  // process. Once the program's engines were ended for its exit
  // (end_engine_processes), every start fails with Ended.
  //
  // With `checked` (an option whose new value is to be proven, not blank),
  // the start waits for the engine's "uciok" before it writes any option,
  // and fails with OptionRefused (the reason from declared_option_refusal)
  // when the engine did not declare that option or that value: an engine
  // is never given a change it would ignore or die on.
  static runtime::Task<Result<EngineRef>> spawn(std::string name, std::string path, Options options,
                                                Timeouts timeouts = {}, WaitControl control = {},
                                                std::optional<Option> checked = std::nullopt);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  int pid() const { return pid_; }
  // The generation of the latest search started.
  uint64_t generation() const;
  // True once the engine's output has ended (the process exited or wrote
  // something unreadable): no search will be answered any more.
  bool ended() const;
  // True once the engine can serve nothing more: its output ended, its
  // process has exited, or the driver gave it up.
  bool broken() const;
  // Why it broke: Unresponsive (given up), Unreadable, else Ended.
  Error failure() const;

  // Writes one line (text and "\n" in one write). Refuses a text holding a
  // carriage return or line feed. A write to an engine that has gone fails
  // with failure(), never with the system's broken pipe.
  runtime::Task<Result<void>> send_line(std::string text);

  // Writes "isready" and waits for its "readyok" (at most
  // Timeouts::barrier_ready; past it the engine is given up).
  runtime::Task<Result<void>> sync();

  // The number of lines the next analyze asks for, clamped to 1..8.
  void set_multipv(uint8_t n);

  // Re-points the engine at `fen` for an infinite multi-line search at full
  // strength. Returns the new search's generation as soon as it is started.
  // A stopped search that does not answer within Timeouts::stopped_bestmove,
  // or a barrier without its "readyok" in time, gives the engine up
  // (Unresponsive); a broken engine fails with its failure().
  runtime::Task<Result<uint64_t>> analyze(std::string fen);

  // One move after `ms` milliseconds of thought, at `skill` when given.
  // Nothing when no move came within ms + the grace time, or the engine
  // answered "(none)" or nothing, or broke while it thought. Re-points as
  // analyze does, with its failures.
  runtime::Task<Result<std::optional<std::string>>> bestmove(std::string fen, uint64_t ms,
                                                             std::optional<uint32_t> skill);

  // The principal line of a search to `depth`: the new search's line of
  // MultiPV index 1 once its "bestmove" came, or nothing (no scored line of
  // this search, no answer in time, the engine's output ended). `control`
  // bounds the barrier's "readyok" wait and can stop the call (Stopped).
  runtime::Task<Result<std::optional<Eval>>> eval_at_depth(std::string fen, uint8_t depth,
                                                           WaitControl control = {});

  // Writes "stop"; failures are dropped.
  runtime::Task<void> stop();

  // Writes "stop" when the search of `generation` is still the one the
  // engine runs, and nothing when a newer search has taken the engine over
  // (that one belongs to someone else) or the search has ended. Failures
  // are dropped.
  runtime::Task<void> stop_search(uint64_t generation);

  // A receiver of the lines: every list published since the engine started
  // counts as unseen to it.
  runtime::WatchReceiver<Lines> subscribe() const { return rx_; }

  struct Shared;  // state shared with the reader task

 private:
  using Stdin = runtime::AsyncMutex<boost::asio::writable_pipe>;

  Engine(std::string name, std::string path, Timeouts timeouts, int pid, boost::asio::writable_pipe in,
         std::shared_ptr<Shared> shared, runtime::WatchReceiver<Lines> rx, runtime::WatchReceiver<uint64_t> events);

  // Writes all of `bytes`; a pipe that has no reader any more is failure().
  runtime::Task<Result<void>> write_all(boost::asio::writable_pipe& in, std::string bytes);
  // Takes the engine out of service: kills and reaps its process, so its
  // output ends and every wait on it with it.
  void give_up();
  // failure() once the engine broke (its output ended or it was given up).
  std::optional<Error> breakage() const;
  // Stops a running search, waits for its "bestmove", then passes the
  // barrier. The caller holds the standard-input lock.
  runtime::Task<Result<void>> repoint(boost::asio::writable_pipe& in, const WaitControl& control);
  // Opens a new generation, registers the search (with the reply slot for
  // its "bestmove", if any) and writes `commands`, which end with "go ...".
  // The caller holds the standard-input lock.
  struct Started;
  runtime::Task<Result<Started>> start_search(boost::asio::writable_pipe& in, std::string commands,
                                              bool wants_reply);
  runtime::Task<Result<std::optional<std::string>>> search_for_reply(std::string commands,
                                                                    std::chrono::milliseconds limit,
                                                                    uint64_t* generation,
                                                                    const WaitControl& control);
  runtime::Task<Result<void>> sync_within(std::chrono::milliseconds limit, const std::atomic<bool>* stop);
  // Waits for the "readyok" of the `ticket`th "isready"; the engine is given
  // up when it does not come within `limit`.
  runtime::Task<Result<void>> wait_ready(uint64_t ticket, std::chrono::milliseconds limit,
                                         const std::atomic<bool>* stop);
  // Waits until `done` holds of the shared state (asked under its mutex,
  // after every event); the engine is given up when it does not by
  // `deadline`.
  runtime::Task<Result<void>> wait_until(std::function<bool(const Shared&)> done,
                                         std::chrono::steady_clock::time_point deadline,
                                         const std::atomic<bool>* stop);

  std::string name_;
  std::string path_;
  Timeouts timeouts_;
  int pid_;
  // The process itself is the registry's (EngineProcesses); the destructor
  // lets it go before this pipe, the engine's input, closes.
  Stdin stdin_;
  std::shared_ptr<Shared> shared_;
  runtime::WatchReceiver<Lines> rx_;         // never marks anything seen
  runtime::WatchReceiver<uint64_t> events_;  // bumped per "readyok" and answered "bestmove"
  std::atomic<uint8_t> multipv_{1};
  uint64_t isready_sent_ = 0;  // under the standard-input lock
};

// Ends every engine process of the program, for its exit: each is sent
// "quit", then SIGTERM after 1 s and SIGKILL after 2 s unless it has ended,
// and is reaped, whoever still holds its Engine (a stream, a job); engines
// started afterwards are killed at once. Returns when all are gone, a
// little over 2 s at the most. A normal end of the process (exit(), the end
// of main) runs it by itself; a program that ends with _exit calls it.
void end_engine_processes();

}  // namespace engine
