// The import's game feed: reads PGN games ahead of the import, up to a
// fixed number of games, so that parsing the next batch overlaps storing
// the current one. Parsing runs on several cores: one thread cuts the
// stream into chunks of whole games (passing over each game with the
// tokenizer, which costs about a third of reading it), and parser threads
// turn the chunks into games, which the import takes in stream order.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "pgn/game_reader.h"
#include "pgn/source.h"

namespace store {

class GameFeed {
 public:
  // Game text cut ahead at most (see the constructor): a file of games
  // near their byte bound (pgn::kMaxGameBytes) would otherwise hold
  // `ahead` of them.
  static constexpr size_t kAheadBytes = size_t{64} << 20;

  // Starts reading `source`, which only the feed touches until it is
  // destroyed, keeping at most about `ahead` games, and kAheadBytes of
  // their text, cut and not yet taken (one chunk always goes through,
  // whatever its size). `parsers` threads parse the chunks (0: one per core
  // the process may run on, at most four). Games are read within `limits`.
  GameFeed(pgn::ByteSource& source, size_t ahead, size_t parsers = 0, pgn::GameLimits limits = {});
  // Stops the cutter and the parsers (each finishes the chunk in hand) and
  // waits for them.
  ~GameFeed();
  GameFeed(const GameFeed&) = delete;
  GameFeed& operator=(const GameFeed&) = delete;

  // The next game, none at the end of the stream, or the read failure.
  base::Result<std::optional<pgn::ParsedGame>, pgn::IoError> next();

 private:
  // Whole games of the stream, as cut and then as parsed. Games travel in
  // chunks to keep the locking rare.
  struct Chunk {
    std::string text;                    // the games' bytes, dropped once parsed
    size_t bytes = 0;                    // the size of `text` as cut
    pgn::ReadPoint from;                 // the reading state at the first byte
    size_t count = 0;                    // games in `text`
    std::vector<bool> cut;               // per game: cut at one of its bounds, as the cutter found
    std::vector<pgn::ParsedGame> games;  // once parsed
    std::optional<pgn::IoError> error;   // after the games
    std::exception_ptr thrown;           // after the games (out of memory)
    bool last = false;                   // nothing follows
    bool parsed = false;
  };

  void cut(pgn::ByteSource& source);
  bool hand_over(std::unique_ptr<Chunk> chunk);
  void parse_chunks();
  void parse(Chunk& chunk) const;

  const size_t ahead_;
  const size_t chunk_games_;
  const pgn::GameLimits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Chunk>> chunks_;  // cut and not taken, in stream order
  std::deque<Chunk*> unparsed_;                // of chunks_, in stream order
  size_t cut_games_ = 0;                       // games in chunks_
  size_t cut_bytes_ = 0;                       // their text, as cut
  bool stop_ = false;

  std::unique_ptr<Chunk> taking_;  // the chunk the import takes games from
  size_t taken_ = 0;
  bool done_ = false;
  std::thread cutter_;
  std::vector<std::thread> parsers_;
};

}  // namespace store
