// The reader task: the only reader of an engine's output.
#include <map>

#include <boost/asio/read_until.hpp>

#include "base/unicode.h"
#include "engine/shared.h"
#include "engine/words.h"

namespace engine {

namespace asio = boost::asio;

namespace {

// A line longer than this ends the reader like an unreadable one: no engine
// writes such lines, and a broken one must not make us buffer without end.
constexpr std::size_t kMaxLine = 1 << 20;

// Declarations past this many are not kept: engines declare a few dozen
// options, and one that declares without end must not make us keep them
// without end.
constexpr std::size_t kMaxDeclared = 4096;

class LineHandler {
 public:
  LineHandler(Engine::Shared& shared, runtime::WatchSender<Lines>& lines, runtime::WatchSender<uint64_t>& events)
      : shared_(shared), lines_(lines), events_(events) {}

  void handle(std::string_view line) {
    if (line.starts_with("info ")) {
      info(line);
    } else if (line == "readyok") {
      {
        std::lock_guard lock(shared_.mutex);
        ++shared_.ready_seen;
      }
      events_.publish(++event_count_);
    } else if (line.starts_with("bestmove ")) {
      bestmove(first_word(line.substr(9)));
    } else if (line.starts_with("option ")) {
      option(line);
    } else if (line == "uciok") {
      {
        std::lock_guard lock(shared_.mutex);
        shared_.uci_done = true;
      }
      events_.publish(++event_count_);
    }
    // Everything else ("id …", "info" without a space, a "bestmove"
    // without one) is of no use to us.
  }

 private:
  void info(std::string_view line) {
    uint64_t g;
    {
      std::lock_guard lock(shared_.mutex);
      g = shared_.searches.empty() ? shared_.settled_generation : shared_.searches.front().generation;
    }
    if (g != map_generation_) {
      map_generation_ = g;
      map_.clear();
    }
    auto e = parse_info(line, g);
    if (!e) return;
    map_[e->multipv] = std::move(*e);
    Lines list;
    list.reserve(map_.size());
    for (const auto& [index, line_eval] : map_) list.push_back(line_eval);
    lines_.publish(std::move(list));
  }

  // The handshake's declarations only: an "option" line after "uciok"
  // answers no "uci" of ours.
  void option(std::string_view line) {
    auto declared = parse_option(line);
    if (!declared) return;
    std::lock_guard lock(shared_.mutex);
    if (shared_.uci_done || shared_.declared.size() >= kMaxDeclared) return;
    shared_.declared.push_back(std::move(*declared));
  }

  void bestmove(std::string_view move) {
    std::optional<runtime::OneShotSender<std::string>> reply;
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.searches.empty()) return;  // no search of ours asked for it
      shared_.settled_generation = shared_.searches.front().generation;
      reply = std::move(shared_.searches.front().reply);
      shared_.searches.pop_front();
    }
    if (reply) reply->send(std::string(move));  // lost when its caller stopped waiting
    events_.publish(++event_count_);
  }

  Engine::Shared& shared_;
  runtime::WatchSender<Lines>& lines_;
  runtime::WatchSender<uint64_t>& events_;
  std::map<uint8_t, Eval> map_;  // the current search's last line per MultiPV index
  uint64_t map_generation_ = 0;
  uint64_t event_count_ = 0;
};

}  // namespace

runtime::Task<void> read_output(asio::readable_pipe out, std::shared_ptr<Engine::Shared> shared,
                                runtime::WatchSender<Lines> lines, runtime::WatchSender<uint64_t> events) {
  LineHandler handler(*shared, lines, events);
  std::string buffer;
  bool unreadable = false;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    const bool last = static_cast<bool>(ec);
    if (last) {
      // A final line without its line feed still counts.
      unreadable = buffer.size() >= kMaxLine;
      if (ec != asio::error::eof || buffer.empty() || unreadable) break;
      n = buffer.size() + 1;
      buffer.push_back('\n');
    }
    std::string_view line(buffer.data(), n - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) {
      unreadable = true;  // unreadable output ends the reader
      break;
    }
    handler.handle(line);
    if (last) break;
    buffer.erase(0, n);
  }
  std::deque<Engine::Shared::Search> unanswered;
  {
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->unreadable = unreadable;
    unanswered.swap(shared->searches);
  }
  // An engine whose output ended serves nothing more: its process goes
  // (no zombie, no hung search left running) unless it is ending already.
  EngineProcesses::program().kill(shared->process);
  // Dropping the reply slots tells their callers that no move will come;
  // `lines` and `events` close as this task ends.
}

}  // namespace engine
