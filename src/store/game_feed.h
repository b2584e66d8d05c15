// The import's game feed: reads PGN games on a thread of its own, up to a
// fixed number of games ahead of the import, so that parsing the next batch
// overlaps storing the current one (parsing is serial and costs about as
// much per game as everything else of a batch on one core).
//
// The import still takes the games one at a time in stream order, counts
// them, calls its progress callback and commits its batches exactly as it
// would reading the stream itself; only the parsing happens earlier. A read
// failure reaches the import after the games read before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"
#include "pgn/game_reader.h"
#include "pgn/source.h"

namespace store {

class GameFeed {
 public:
  // Starts reading `source`, which only the feed touches until it is
  // destroyed, keeping at most about `ahead` games parsed and not yet taken.
  GameFeed(pgn::ByteSource& source, size_t ahead);
  // Stops the reader (it finishes the game it is parsing) and waits for it.
  ~GameFeed();
  GameFeed(const GameFeed&) = delete;
  GameFeed& operator=(const GameFeed&) = delete;

  // The next game, none at the end of the stream, or the read failure.
  base::Result<std::optional<pgn::ParsedGame>, pgn::IoError> next();

 private:
  // Games travel in chunks to keep the locking rare.
  struct Chunk {
    std::vector<pgn::ParsedGame> games;
    std::optional<pgn::IoError> error;  // after the games
    std::exception_ptr thrown;          // after the games (out of memory)
    bool last = false;                  // nothing follows
  };

  void read(pgn::ByteSource& source);
  void hand_over(Chunk chunk);

  const size_t ahead_;
  const size_t chunk_games_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  size_t ready_games_ = 0;
  bool stop_ = false;

  Chunk taking_;  // the chunk the import takes games from
  size_t taken_ = 0;
  bool done_ = false;
  std::thread reader_;
};

}  // namespace store
