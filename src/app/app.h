// The `app` module, on `server`, `recognize`, `engine` and the modules below
// them, holds no GTK and no transport of its own: the window is `shell`'s,
// and the tests' HTTP transport is a program of its own (tools/test-transport).
//
// The program without its window: what a running Brevant is, and the one
// door through which the page reaches it.
//
// App::start does the desktop setup step (data folder, engine list merge,
// the PGN file named on the command line, the choice of the database file),
// removes what dead processes of the program left in the temporary folder,
// registers the four managed values every command finds by type (AppPaths,
// PendingOpen, the start-up DbOpenStatus and the AppStateSlot) and starts
// the database-open worker, a detached thread that opens the main database
// with its repair progress, builds the shared server::AppState and puts it
// into the slot. App::handle is the command handler: it knows eighteen
// command names, runs the six synchronous ones on the caller's thread and
// the twelve asynchronous ones as tasks on the asynchronous runtime.
//
// Transports (the desktop shell, the HTTP transport of the tests) only
// translate: they build a CommandCall from what the page sent, with a
// Resolver for the one answer and, when the arguments carry a per-call
// channel, a ChannelSink for its messages (or, for an upload the transport
// wrote to a file, that file), and hand it to App::handle.
//
// Shutdown: flush_db_before_exit() empties the slot for good and drops its
// reference to the shared state; when nothing else (a running request,
// stream or job) holds the state, its databases close cleanly right there,
// on the calling thread. close_for_exit() is the program's end: it stops
// every analysis stream and cancels every job, waits (bounded) until each
// has let go of its state and the databases have closed, and ends every
// engine process, so that none outlives the program, also one that stopped
// reading its input.
//
// Thread contract: handle(), flush_db_before_exit() and close_for_exit()
// may be called from any thread at once. Synchronous commands run on the
// calling thread (the shell calls from its main thread and so holds up the
// window while they run: only save_gemini_key and revalidate_scoresheet
// take noticeable time); asynchronous ones answer through their Resolver
// from a runtime worker thread. An App must outlive every call it was
// handed; its destructor waits for the open worker and then stops the
// runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/analysis.h"
#include "engine/engine_list.h"
#include "runtime/runtime.h"
#include "server/app_state.h"
#include "net/http_client.h"
#include "server/locked.h"
#include "server/open_status.h"
#include "server/pgn_files.h"

namespace app {

// The application identifier, in reverse-domain form: the credential
// store's service name for the recognition key.
inline constexpr std::string_view kAppId = "nl.marolin.brevant";

// ---- managed values ----

struct AppPaths {
  std::filesystem::path data_dir;      // "marolin" in the home folder
  std::filesystem::path engines_path;  // engines.json in the data folder
  std::filesystem::path nets_dir;      // chess.nets in the data folder
};

// The PGN file handed over by the desktop that the page has not taken yet.
class PendingOpen {
 public:
  void set(std::optional<std::string> path) { *value_.lock() = std::move(path); }
  // The path, leaving nothing behind; none when there was none.
  std::optional<std::string> take() { return std::exchange(*value_.lock(), std::nullopt); }

 private:
  server::Locked<std::optional<std::string>> value_;
};

// The holder of the shared state through which every command reaches the
// open databases. Empty until the open worker fills it, emptied for good at
// shutdown. Its lock is held only to take, put or replace the reference,
// never across a wait.
//
// It follows every state it was given until that state's end, also one that
// a database switch replaced and a job still holds: the program's close
// must end their work and know when their databases have closed.
class AppStateSlot {
 public:
  AppStateSlot();

  // A counted reference to the state, or null while the slot is empty.
  server::Shared get();
  // Puts `state` in; a reference already there is released. Once flushed,
  // the slot stays empty: `state` is released here instead (its databases
  // close before this returns unless something else holds it).
  void put(server::Shared state);
  // Takes the reference out for good and releases it while still holding
  // the lock: when it was the last one, the databases close before this
  // returns.
  void flush();

  // Counts as a state that has not ended yet, from now until the value
  // returned is dropped or, put into a state's `end_notice`, that state has
  // ended: for a state being made (a database switch opening its files)
  // that the program's close must wait for as well.
  std::shared_ptr<void> expect_state();
  // Every state put in that has not been destroyed yet.
  std::vector<server::Shared> live();
  // Blocks until every state put in (and every expected one) has ended,
  // its databases closed, or until `deadline`; true when all have.
  bool wait_ended(std::chrono::steady_clock::time_point deadline);

 private:
  struct Contents {
    server::Shared state;
    bool flushed = false;
    std::vector<std::weak_ptr<server::AppState>> given;  // every state put in; expired ones pruned
  };
  // The count of states not yet ended; shared with their end notices,
  // which may outlive the slot.
  struct Ends {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t live = 0;
  };
  class EndNotice;  // counts one state until it is destroyed

  server::Locked<Contents> contents_;
  std::shared_ptr<Ends> ends_;
};

// ---- start-up ----

// What the setup step decides from the home folder, the data folder's
// files and the command line.
struct StartPlan {
  AppPaths paths;
  std::optional<std::string> pending_pgn;  // the first existing .pgn/.pgn.gz argument, as written
  std::filesystem::path db_path;           // --db, else selected_db, else chess.zelk in the data folder
  std::filesystem::path collections_path;  // db_path with the extension "collections"
};

// Steps 1 to 9 of the setup: creates the data folder (errors ignored),
// merges the older engine list into engines.json, and chooses the files.
// `args` are the program's arguments after the program name. The data
// folder is "marolin" in `home` unless `data_dir` names another (tools).
StartPlan plan_start(const std::vector<std::string>& args, const std::filesystem::path& home,
                     const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// The older list <home>/.config/marolin/engines.json appended to the current
// one: entries whose path is not listed yet, in order; the file is written
// only when something was appended. Failures are ignored.
void merge_legacy_engines(const std::filesystem::path& home, const std::filesystem::path& engines_path);

// The database path with its extension replaced by "collections".
std::filesystem::path collections_path_for(const std::filesystem::path& db_path);

// What the platform around the program provides.
struct Host {
  // The folder of the files installed with the program (the shipped
  // engine is engines/stockfish in it), or none.
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  // A blocking message dialog: returns when the user dismissed it.
  std::function<void(const std::string& message, const std::string& title)> message_dialog;
  // Ends the process at once with the exit code (after a failed open).
  std::function<void(int code)> exit_now;
};

// Lists the engine shipped in the resource folder, unless a Stockfish that
// exists is listed already; makes it executable when no execute bit is set.
// Every failure is silent.
void ensure_bundled_stockfish(const Host& host, const std::filesystem::path& engines_path);

// Settings of the program that tests and the tool change.
struct AppOptions {
  // The Leela network storage server (an https address, or a local test server).
  std::string nets_base_url = "https://storage.lczero.org";
  net::HttpClient http;
  // Where engine setup looks for installed engines.
  std::function<engine::DetectPlaces()> detect_places = [] { return engine::DetectPlaces::system(); };
  unsigned runtime_workers = 0;  // 0: one per hardware thread (at least four)
  // The engine driver's limits for the engines the program starts.
  engine::Timeouts engine_timeouts;
  // How long the program's close waits for work to end (close_for_exit).
  struct CloseLimits {
    // Before the engines are ended: for what works with an engine to end
    // by itself, a stream within 100 ms of its stop, a move of the engine
    // within its thinking time (1.3 s at the most), a sacrifice evaluation
    // within milliseconds of its cancel.
    std::chrono::milliseconds engine_work{2'000};
    // After the engines have ended: for a job in a write it has begun (an
    // import batch of up to 50,000 games, the opening index a
    // reclassification rebuilds), which no cancel breaks off. A batch of
    // 50,000 real games into a database of 300,000 took 12 s on a loaded
    // machine.
    std::chrono::milliseconds writes{30'000};
  } close_limits;
};

// ---- commands ----

// The page's end of a per-call channel.
//
// Thread contract: send() may be called from any thread; messages of one
// command are sent by one task at a time, and arrive in order.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Sends one JSON message (text); false when it was refused because the
  // page no longer listens.
  virtual bool send(std::string json) = 0;
  // False once the page has stopped listening; a running stream ends then.
  virtual bool listening() const = 0;
};

// Where the one answer of a command goes: the reply as JSON text, or the
// failure text. A resolver dropped without an answer (a command whose task
// ended by a panic) fails the call, so the page never waits forever.
class Resolver {
 public:
  using Answer = std::function<void(bool ok, std::string text)>;

  explicit Resolver(Answer answer) : answer_(std::move(answer)) {}
  Resolver(Resolver&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
  Resolver& operator=(Resolver&&) = delete;
  Resolver(const Resolver&) = delete;
  ~Resolver();

  void reply(std::string json);
  void fail(std::string text);

 private:
  Answer answer_;  // empty once answered
};

// A file that a transport received for a command, written into a private
// temporary folder of its own (an uploaded PGN file, which the HTTP
// transport never holds in memory). Whoever holds it owns it: the file and
// its folder are removed when it is dropped, unless taken first.
class Upload {
 public:
  Upload() = default;
  explicit Upload(server::PgnFile file) : file_(std::move(file)) {}
  Upload(Upload&& other) noexcept : file_(std::exchange(other.file_, std::nullopt)) {}
  Upload& operator=(Upload&& other) noexcept;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  explicit operator bool() const { return file_.has_value(); }
  // The file, now the caller's to remove.
  server::PgnFile take() { return *std::exchange(file_, std::nullopt); }

 private:
  std::optional<server::PgnFile> file_;
};

struct CommandCall {
  std::string name;
  std::string args;  // the argument object's JSON text, as the page sent it
  // The per-call channel the arguments name, when the transport found one.
  std::shared_ptr<ChannelSink> channel;
  Resolver resolver;
  // Set by a transport only, never from what the page sent: import_pgn
  // takes its text from it instead of its `pgn` argument; any other
  // command drops it.
  Upload upload = {};
};

// The text of the handler's refusal of a name it does not know.
std::string command_not_found(std::string_view name);

class App {
 public:
  // The setup step with the program's arguments after its name, in the
  // home folder of server::home_base(); starts the database-open worker
  // before it returns. Nothing is handled before.
  static std::unique_ptr<App> start(const std::vector<std::string>& args, Host host, AppOptions options = {});
  // The same with the choices already made (tools, tests).
  static std::unique_ptr<App> start(StartPlan plan, Host host, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The command handler. Returns false (after failing the call with
  // command_not_found) when the name is not one of the eighteen; otherwise
  // the call is answered through its resolver, now or later.
  bool handle(CommandCall call);

  void flush_db_before_exit() { slot_->flush(); }

  // Ends every engine process of the program for its exit, whoever holds
  // it (the active engine, a running analysis or job, one that was
  // replaced): "quit", then SIGTERM after 1 s and SIGKILL after 2 s, each
  // reaped; an engine started afterwards is killed at once. Blocks a little
  // over 2 s at the most. Process-wide and for good: only the program's
  // own end calls it.
  void end_engines();

  // The program's end, whatever runs. In this order:
  //   1. flush_db_before_exit, so no command reaches a state any more;
  //   2. every analysis stream is stopped, and every job of every state the
  //      slot was given is cancelled as the program's end
  //      (server::AppState::end_work: an import keeps what it committed);
  //   3. waits until all those states have ended, their databases closed
  //      cleanly, at most close_limits.engine_work;
  //   4. end_engines, whatever 3 found: an engine must not outlive the
  //      program, and work that still waits on one has its answer now;
  //   5. when a state is still held, waits at most close_limits.writes more
  //      for the work that holds it: a job ends at its next look at its
  //      cancel flag, which comes once a write it has begun is done.
  // True when every database closed. False when work still held one when
  // time ran out (a job blocked in a write or a read that does not come
  // back): that database is left open, to be repaired at its next open,
  // with every commit made before kept; nothing closes it under its user.
  // Blocks at most close_limits.engine_work + end_engines +
  // close_limits.writes; as long as nothing runs, not at all.
  bool close_for_exit();

  const AppPaths& paths() const { return paths_; }
  PendingOpen& pending() { return pending_; }
  const std::shared_ptr<server::DbOpenStatus>& open_status() const { return status_; }
  const std::shared_ptr<AppStateSlot>& slot() const { return slot_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& collections_path() const { return collections_path_; }
  const AppOptions& options() const { return options_; }
  runtime::Runtime& runtime() { return *runtime_; }

  // Blocks until the open worker has ended (filled the slot, or failed and
  // asked the host to end the process). For tools and tests.
  void wait_for_open_worker();

 private:
  App(StartPlan plan, Host host, AppOptions options);

  std::unique_ptr<runtime::Runtime> runtime_;
  // Let go before the runtime: streams may wait on it.
  std::unique_ptr<engine::AnalysisStops> analysis_stops_;
  AppPaths paths_;
  PendingOpen pending_;
  std::shared_ptr<server::DbOpenStatus> status_;
  std::shared_ptr<AppStateSlot> slot_;
  std::filesystem::path db_path_;
  std::filesystem::path collections_path_;
  Host host_;
  AppOptions options_;

  struct WorkerDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<WorkerDone> worker_done_ = std::make_shared<WorkerDone>();
};

}  // namespace app
