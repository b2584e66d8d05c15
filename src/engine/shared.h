// What an Engine shares with its reader task. Internal to the engine module.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/readable_pipe.hpp>

#include "engine/engine.h"
#include "engine/processes.h"
#include "engine/uci_options.h"

namespace engine {

struct Engine::Shared {
  // A search whose "go" was written and whose "bestmove" has not been read.
  struct Search {
    uint64_t generation;
    std::optional<runtime::OneShotSender<std::string>> reply;  // none: nobody waits for its move
  };

  // The engine's process in the program's registry; set before the reader starts.
  EngineProcesses::Id process = 0;

  // The generation counter; changed only under the standard-input lock.
  std::atomic<uint64_t> generation{0};

  std::mutex mutex;  // guards the fields below
  // Oldest first. An engine runs its searches one after the other, so its
  // output belongs to the oldest one until that one's "bestmove"; this is
  // how each line is stamped with the search it came from, whatever the
  // engine's timing.
  std::deque<Search> searches;
  uint64_t settled_generation = 0;  // of the last search whose "bestmove" was read
  uint64_t ready_seen = 0;          // "readyok" lines read
  bool uci_done = false;            // its "uciok" was read: every option is declared
  DeclaredOptions declared;         // the "option" lines read before its "uciok"
  bool ended = false;               // the output has ended; nothing more will be read
  bool unreadable = false;          // ... because it was no text (set with `ended`)
  bool given_up = false;            // the driver took it out of service
};

// Reads the engine's output until it ends, then kills and reaps the
// process (its output will not come back). Publishes the lines of scored
// "info" output on `lines`, keeps the options declared before "uciok", and
// bumps `events` after every "readyok", the "uciok" and every "bestmove"
// that answered a search.
runtime::Task<void> read_output(boost::asio::readable_pipe out, std::shared_ptr<Engine::Shared> shared,
                                runtime::WatchSender<Lines> lines, runtime::WatchSender<uint64_t> events);

}  // namespace engine
