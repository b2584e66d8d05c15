#include "store/game_feed.h"

#include <algorithm>
#include <utility>

namespace store {

GameFeed::GameFeed(pgn::ByteSource& source, size_t ahead)
    : ahead_(std::max<size_t>(ahead, 1)), chunk_games_(std::clamp<size_t>(ahead / 8, 1, 256)) {
  reader_ = std::thread([this, &source] { read(source); });
}

GameFeed::~GameFeed() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

void GameFeed::read(pgn::ByteSource& source) {
  pgn::GameReader reader(source);
  Chunk chunk;
  for (;;) {
    bool end = false;
    // A failure to allocate while parsing reaches the import after the
    // games before it, as it would have reading the stream itself.
    try {
      auto next = reader.next_game();
      end = !next || !*next;
      if (!next) chunk.error = std::move(next).error();
      if (!end) chunk.games.push_back(std::move(**next));
    } catch (...) {
      chunk.thrown = std::current_exception();
      end = true;
    }
    if (!end && chunk.games.size() < chunk_games_) continue;
    chunk.last = end;
    hand_over(std::move(chunk));
    if (end) return;
    chunk = Chunk();
  }
}

void GameFeed::hand_over(Chunk chunk) {
  const size_t games = chunk.games.size();
  std::unique_lock lock(mutex_);
  // Waits while the import has enough in hand; a chunk is always let
  // through when nothing is waiting, whatever its size.
  changed_.wait(lock, [&] { return stop_ || ready_.empty() || ready_games_ + games <= ahead_; });
  if (stop_) return;
  ready_.push_back(std::move(chunk));
  ready_games_ += games;
  lock.unlock();
  changed_.notify_all();
}

base::Result<std::optional<pgn::ParsedGame>, pgn::IoError> GameFeed::next() {
  while (taken_ == taking_.games.size()) {
    if (done_ || taking_.last) {
      done_ = true;
      if (taking_.thrown) std::rethrow_exception(taking_.thrown);
      if (taking_.error) return base::fail(*taking_.error);
      return std::optional<pgn::ParsedGame>();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty(); });
    taking_ = std::move(ready_.front());
    ready_.pop_front();
    ready_games_ -= taking_.games.size();
    taken_ = 0;
    lock.unlock();
    changed_.notify_all();
  }
  return std::optional<pgn::ParsedGame>(std::move(taking_.games[taken_++]));
}

}  // namespace store
