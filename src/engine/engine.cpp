// The driver's operations: start, the write lock, re-pointing with its
// barrier, and the three kinds of search.
#include "engine/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "base/unicode.h"
#include "engine/processes.h"
#include "engine/shared.h"
#include "engine/uci_options.h"

namespace engine {

namespace asio = boost::asio;
using runtime::Task;

namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_blank(std::string_view text) {
  return base::is_valid_utf8(text) ? base::trim(text).empty() : false;
}

// Durations far beyond any sensible limit saturate instead of overflowing.
std::chrono::milliseconds saturating_ms(uint64_t ms, std::chrono::milliseconds extra) {
  constexpr uint64_t kMax = uint64_t{1} << 40;  // about 35 years
  return std::chrono::milliseconds(std::min<uint64_t>(ms, kMax)) + extra;
}

bool stop_requested(const std::atomic<bool>* stop) { return stop && stop->load(); }

Task<void> until_set(const std::atomic<bool>& flag) {
  while (!flag.load()) co_await runtime::sleep_for(kStopPoll);
}

// `op`'s result, or nothing once *stop is set (`op` is then cancelled).
// Awaited inside runtime::timeout, so both sides run on its strand.
template <class T>
Task<std::optional<T>> unless_stopped(Task<T> op, const std::atomic<bool>* stop) {
  if (!stop) co_return co_await std::move(op);
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || until_set(*stop));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

enum class WaitEnd { Done, TimedOut, Stopped };

// Waits for the next change of `events`, at most `limit`, unless stopped.
Task<WaitEnd> wait_change(runtime::WatchReceiver<uint64_t>& events, std::chrono::steady_clock::duration limit,
                          const std::atomic<bool>* stop) {
  auto r = co_await runtime::timeout(limit, unless_stopped(events.changed(), stop));
  if (!r) co_return WaitEnd::TimedOut;
  if (!*r) co_return WaitEnd::Stopped;
  co_return WaitEnd::Done;
}

}  // namespace

struct Engine::Started {
  uint64_t generation;
  std::optional<runtime::OneShotReceiver<std::string>> reply;
};

Engine::Engine(std::string name, std::string path, Timeouts timeouts, int pid, asio::writable_pipe in,
               std::shared_ptr<Shared> shared, runtime::WatchReceiver<Lines> rx,
               runtime::WatchReceiver<uint64_t> events)
    : name_(std::move(name)),
      path_(std::move(path)),
      timeouts_(timeouts),
      pid_(pid),
      stdin_(in.get_executor(), std::move(in)),
      shared_(std::move(shared)),
      rx_(std::move(rx)),
      events_(std::move(events)) {}

// "quit" and the background ending go out while the input is still open;
// the input closes right after, with the members.
Engine::~Engine() { EngineProcesses::program().release(shared_->process); }

Task<Result<EngineRef>> Engine::spawn(std::string name, std::string path, Options options, Timeouts timeouts,
                                      WaitControl control, std::optional<Option> checked) {
  const auto deadline = std::chrono::steady_clock::now() + control.ready_limit.value_or(timeouts.start_ready);
  const auto executor = co_await asio::this_coro::executor;
  auto child = runtime::start_child(executor, path, {});
  if (!child) co_return base::fail(Error::from_io(child.error()));
  const int pid = child->process.pid();
  auto adopted = EngineProcesses::program().adopt(std::move(child->process), child->in.native_handle());
  if (!adopted) co_return base::fail(Error::of(ErrorCode::Ended));  // the program is ending

  auto [lines_tx, lines_rx] = runtime::make_watch<Lines>(executor, Lines{});
  auto [events_tx, events_rx] = runtime::make_watch<uint64_t>(executor, 0);
  auto shared = std::make_shared<Shared>();
  shared->process = *adopted;
  asio::co_spawn(executor, read_output(std::move(child->out), shared, std::move(lines_tx), std::move(events_tx)),
                 asio::detached);
  EngineRef engine(new Engine(std::move(name), std::move(path), timeouts, pid, std::move(child->in),
                              std::move(shared), std::move(lines_rx), std::move(events_rx)));
  // A start that fails leaves nothing running: killed and reaped before the
  // failure is told, not ended in the background as a dropped engine is.
  auto fail = [&](Error e) {
    EngineProcesses::program().kill(engine->shared_->process);
    return base::fail(std::move(e));
  };

  // A program that ended at once (not an engine, or one that failed to
  // start up) shows as a closed pipe on a write or as the end of its
  // output: one failure, Ended, told the same way.
  auto sent = co_await engine->send_line("uci");
  if (!sent) co_return fail(sent.error());
  // A change to be proven is checked against the engine's declarations,
  // complete at its "uciok", before any option goes out. Otherwise "uciok"
  // is not waited for: the "isready" barrier at the end covers it.
  if (checked) {
    auto declared = co_await engine->wait_until([](const Shared& s) { return s.uci_done; }, deadline, control.stop);
    if (!declared) co_return fail(declared.error());
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(engine->shared_->mutex);
      refusal = declared_option_refusal(engine->shared_->declared, checked->first, checked->second);
    }
    if (refusal) co_return fail(Error::option_refused(*std::move(refusal)));
  }
  std::vector<std::string> lines = {"setoption name Threads value 2"};
  for (const auto& [option, value] : options) {
    if (!is_blank(value)) lines.push_back(fmt::format("setoption name {} value {}", option, value));
  }
  for (auto& line : lines) {
    sent = co_await engine->send_line(std::move(line));
    if (!sent) co_return fail(sent.error());
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto ready = co_await engine->sync_within(std::max(left, std::chrono::milliseconds::zero()), control.stop);
  if (!ready) co_return fail(ready.error());
  co_return engine;
}

uint64_t Engine::generation() const { return shared_->generation.load(std::memory_order_relaxed); }

bool Engine::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

bool Engine::broken() const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended || shared_->given_up) return true;
  }
  // Killed from outside: the process may be gone a moment before the
  // reader has read the end of its output.
  return EngineProcesses::program().exited(shared_->process);
}

Error Engine::failure() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->given_up) return Error::of(ErrorCode::Unresponsive);
  if (shared_->unreadable) return Error::of(ErrorCode::Unreadable);
  return Error::of(ErrorCode::Ended);
}

std::optional<Error> Engine::breakage() const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->ended && !shared_->given_up) return std::nullopt;
  }
  return failure();
}

void Engine::give_up() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->given_up = true;
  }
  // Its output ends with it, and with that every wait on the engine.
  EngineProcesses::program().kill(shared_->process);
}

Task<Result<void>> Engine::write_all(asio::writable_pipe& in, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(in, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Result<void>{};
  const std::error_code error = runtime::to_std_error(ec);
  // The process has gone: say why in our words, not the system's.
  if (error == std::errc::broken_pipe) co_return base::fail(failure());
  co_return base::fail(Error::from_io(error));
}

Task<Result<void>> Engine::send_line(std::string text) {
  if (has_line_break(text)) co_return base::fail(Error::of(ErrorCode::InvalidText));
  text.push_back('\n');
  auto in = co_await stdin_.lock();
  co_return co_await write_all(*in, std::move(text));
}

Task<Result<void>> Engine::sync() { co_return co_await sync_within(timeouts_.barrier_ready, nullptr); }

Task<Result<void>> Engine::sync_within(std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  if (stop_requested(stop)) co_return base::fail(Error::of(ErrorCode::Stopped));
  uint64_t ticket;
  {
    auto in = co_await stdin_.lock();
    ticket = ++isready_sent_;
    auto sent = co_await write_all(*in, "isready\n");
    if (!sent) co_return base::fail(sent.error());
  }
  co_return co_await wait_ready(ticket, limit, stop);
}

void Engine::set_multipv(uint8_t n) { multipv_.store(std::clamp<uint8_t>(n, 1, 8), std::memory_order_relaxed); }

Task<Result<void>> Engine::wait_ready(uint64_t ticket, std::chrono::milliseconds limit,
                                      const std::atomic<bool>* stop) {
  co_return co_await wait_until([ticket](const Shared& s) { return s.ready_seen >= ticket; },
                                std::chrono::steady_clock::now() + limit, stop);
}

Task<Result<void>> Engine::wait_until(std::function<bool(const Shared&)> done,
                                      std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop) {
  runtime::WatchReceiver<uint64_t> events = events_;
  for (;;) {
    events.get_and_mark_seen();  // any event from here on wakes us
    {
      std::lock_guard lock(shared_->mutex);
      if (done(*shared_)) co_return Result<void>{};
    }
    if (auto broke = breakage()) co_return base::fail(*broke);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) {
      // An engine that does not answer "isready" (or "uci") in time is
      // hung: it is not given another search.
      give_up();
      co_return base::fail(Error::of(ErrorCode::Unresponsive));
    }
    if (co_await wait_change(events, left, stop) == WaitEnd::Stopped) {
      co_return base::fail(Error::of(ErrorCode::Stopped));
    }
  }
}

Task<Result<void>> Engine::repoint(asio::writable_pipe& in, const WaitControl& control) {
  if (auto broke = breakage()) co_return base::fail(*broke);
  bool running;
  {
    std::lock_guard lock(shared_->mutex);
    running = !shared_->searches.empty();
  }
  if (running) {
    // Engines may answer "isready" before the stopped search's "bestmove"
    // (Stockfish 15.1 does so most of the time), so wait for the search to
    // end before the barrier: no option may change while it still runs.
    auto sent = co_await write_all(in, "stop\n");
    if (!sent) co_return base::fail(sent.error());
    const auto deadline = std::chrono::steady_clock::now() + timeouts_.stopped_bestmove;
    runtime::WatchReceiver<uint64_t> events = events_;
    for (;;) {
      events.get_and_mark_seen();
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->searches.empty()) break;
      }
      if (auto broke = breakage()) co_return base::fail(*broke);
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) {
        // An engine that has not answered "stop" by now never will (it
        // broke the protocol or hangs). Another search on the same process
        // would get the lines that the hung one may still write, stamped as
        // its own; so the process goes, and a new one must be started.
        give_up();
        co_return base::fail(Error::of(ErrorCode::Unresponsive));
      }
      if (co_await wait_change(events, left, control.stop) == WaitEnd::Stopped) {
        co_return base::fail(Error::of(ErrorCode::Stopped));
      }
    }
  }
  const uint64_t ticket = ++isready_sent_;
  auto sent = co_await write_all(in, running ? "isready\n" : "stop\nisready\n");
  if (!sent) co_return base::fail(sent.error());
  co_return co_await wait_ready(ticket, control.ready_limit.value_or(timeouts_.barrier_ready), control.stop);
}

Task<Result<Engine::Started>> Engine::start_search(asio::writable_pipe& in, std::string commands, bool wants_reply) {
  const uint64_t g = shared_->generation.fetch_add(1, std::memory_order_relaxed) + 1;
  Started started{g, std::nullopt};
  {
    std::optional<runtime::OneShotSender<std::string>> sender;
    if (wants_reply) {
      auto [tx, rx] = runtime::make_oneshot<std::string>(in.get_executor());
      sender.emplace(std::move(tx));
      started.reply.emplace(std::move(rx));
    }
    std::lock_guard lock(shared_->mutex);
    // Registered before its "go" is written, so its first line finds it.
    // When the output has ended the sender is dropped: no answer will come.
    if (!shared_->ended) shared_->searches.push_back({g, std::move(sender)});
  }
  auto sent = co_await write_all(in, std::move(commands));
  if (!sent) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->searches.empty() && shared_->searches.back().generation == g) shared_->searches.pop_back();
    co_return base::fail(sent.error());
  }
  co_return started;
}

Task<Result<uint64_t>> Engine::analyze(std::string fen) {
  auto text = engine_fen(fen);
  if (!text) co_return base::fail(text.error());
  auto in = co_await stdin_.lock();
  auto barrier = co_await repoint(*in, WaitControl{});
  if (!barrier) co_return base::fail(barrier.error());
  // Full strength on every analysis: a move at a level may have lowered it.
  auto started = co_await start_search(*in,
                                       fmt::format("setoption name Skill Level value 20\n"
                                                   "setoption name MultiPV value {}\n"
                                                   "position fen {}\ngo infinite\n",
                                                   multipv_.load(std::memory_order_relaxed), *text),
                                       false);
  if (!started) co_return base::fail(started.error());
  co_return started->generation;
}

Task<Result<std::optional<std::string>>> Engine::search_for_reply(std::string commands,
                                                                  std::chrono::milliseconds limit,
                                                                  uint64_t* generation,
                                                                  const WaitControl& control) {
  if (stop_requested(control.stop)) co_return base::fail(Error::of(ErrorCode::Stopped));
  std::optional<runtime::OneShotReceiver<std::string>> reply;
  {
    auto in = co_await stdin_.lock();
    auto barrier = co_await repoint(*in, control);
    if (!barrier) co_return base::fail(barrier.error());
    auto started = co_await start_search(*in, std::move(commands), true);
    if (!started) co_return base::fail(started.error());
    if (generation) *generation = started->generation;
    reply = std::move(started->reply);
  }
  // The lock is free while the engine thinks. A reply that comes too late
  // is dropped by the reader; its search stays matched to it until then.
  auto answer = co_await runtime::timeout(limit, unless_stopped(reply->receive(), control.stop));
  if (!answer) co_return std::nullopt;
  if (!*answer) {
    // Given up: the engine need not finish a search nobody waits for. Its
    // "bestmove" still settles the search when it comes.
    co_await stop();
    co_return base::fail(Error::of(ErrorCode::Stopped));
  }
  co_return std::move(**answer);
}

Task<Result<std::optional<std::string>>> Engine::bestmove(std::string fen, uint64_t ms,
                                                          std::optional<uint32_t> skill) {
  auto text = engine_fen(fen);
  if (!text) co_return base::fail(text.error());
  std::string commands;
  if (skill) commands = fmt::format("setoption name Skill Level value {}\n", *skill);
  commands += fmt::format("position fen {}\ngo movetime {}\n", *text, ms);
  auto reply =
      co_await search_for_reply(std::move(commands), saturating_ms(ms, timeouts_.bestmove_grace), nullptr, {});
  if (!reply) co_return base::fail(reply.error());
  if (!*reply || (*reply)->empty() || **reply == "(none)") co_return std::nullopt;
  co_return std::move(*reply);
}

Task<Result<std::optional<Eval>>> Engine::eval_at_depth(std::string fen, uint8_t depth, WaitControl control) {
  auto text = engine_fen(fen);
  if (!text) co_return base::fail(text.error());
  uint64_t g = 0;
  auto reply = co_await search_for_reply(fmt::format("position fen {}\ngo depth {}\n", *text, depth),
                                         timeouts_.depth_reply, &g, control);
  if (!reply) co_return base::fail(reply.error());
  if (!*reply) co_return std::nullopt;
  // Any answer, "(none)" included, means the search is over and its lines
  // are all published. Only this search's own line counts: an earlier
  // search's line must not pass for the answer.
  for (const Eval& e : rx_.get()) {
    if (e.multipv == 1) {
      if (e.generation != g) break;
      co_return e;
    }
  }
  co_return std::nullopt;
}

Task<void> Engine::stop() { (void)co_await send_line("stop"); }

Task<void> Engine::stop_search(uint64_t generation) {
  // Searches start under the standard-input lock, so under it the current
  // generation cannot move on between the test and the write.
  auto in = co_await stdin_.lock();
  if (shared_->generation.load(std::memory_order_relaxed) != generation) co_return;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->searches.empty()) co_return;
  }
  (void)co_await write_all(*in, "stop\n");
}

}  // namespace engine
