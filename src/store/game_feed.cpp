#include "store/internal/game_feed.h"

#include <algorithm>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>

#include <tbb/info.h>

#include "store/internal/keeping_source.h"

namespace store {
namespace {

// A chunk also ends once its games hold this many bytes, so that a file
// of very long games does not gather hundreds of them in one chunk.
constexpr size_t kChunkBytes = size_t{1} << 20;

// Parser threads when the caller leaves the number to the feed.
constexpr size_t kMaxParsers = 4;

}  // namespace

GameFeed::GameFeed(pgn::ByteSource& source, size_t ahead, size_t parsers, pgn::GameLimits limits)
    : ahead_(std::max<size_t>(ahead, 1)), chunk_games_(std::clamp<size_t>(ahead / 8, 1, 256)), limits_(limits) {
  // The affinity mask counts here (a run under taskset), which
  // std::thread::hardware_concurrency ignores. Past two to four parsers
  // the feed measured no faster: the serial cutter becomes the limit.
  if (parsers == 0) parsers = std::clamp<size_t>(static_cast<size_t>(tbb::info::default_concurrency()), 1, kMaxParsers);
  cutter_ = std::thread([this, &source] { cut(source); });
  parsers_.reserve(parsers);
  for (size_t i = 0; i < parsers; ++i) parsers_.emplace_back([this] { parse_chunks(); });
}

GameFeed::~GameFeed() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  cutter_.join();
  for (std::thread& t : parsers_) t.join();
}

void GameFeed::cut(pgn::ByteSource& source) {
  KeepingSource kept(source);
  pgn::PgnTokenizer tokenizer(kept, limits_);
  kept.watch(tokenizer);
  for (;;) {
    auto chunk = std::make_unique<Chunk>();
    chunk->from = tokenizer.read_point();
    const size_t begin = tokenizer.consumed();
    size_t end = begin;  // after the chunk's last whole game
    try {
      while (chunk->count < chunk_games_ && end - begin < kChunkBytes) {
        // What lies before the game is dropped as it is read.
        kept.begin_skip(end);
        auto skipped = tokenizer.skip_to_game();
        kept.end_skip(tokenizer.read_point().at_line_start);
        if (!skipped) {
          chunk->error = std::move(skipped).error();
          chunk->last = true;
          break;
        }
        auto more = tokenizer.skip_game();
        if (!more) chunk->error = std::move(more).error();
        if (!more || !*more) {
          chunk->last = true;
          break;
        }
        chunk->cut.push_back(tokenizer.last_game_cut());
        ++chunk->count;
        end = tokenizer.consumed();
      }
      chunk->text = kept.take(end);
    } catch (...) {
      // Out of memory: the games cut before it, if their bytes can still be
      // kept, and then the failure.
      chunk->thrown = std::current_exception();
      chunk->last = true;
      try {
        chunk->text = kept.take(end);
      } catch (...) {
        chunk->count = 0;
      }
    }
    const bool last = chunk->last;
    if (!hand_over(std::move(chunk)) || last) return;
  }
}

bool GameFeed::hand_over(std::unique_ptr<Chunk> chunk) {
  const size_t games = chunk->count;
  const size_t bytes = chunk->bytes = chunk->text.size();
  std::unique_lock lock(mutex_);
  // Waits while the import has enough in hand; a chunk is always let
  // through when nothing is waiting, whatever its size.
  changed_.wait(lock, [&] {
    return stop_ || chunks_.empty() || (cut_games_ + games <= ahead_ && cut_bytes_ + bytes <= kAheadBytes);
  });
  if (stop_) return false;
  if (games == 0) {
    chunk->parsed = true;
  } else {
    unparsed_.push_back(chunk.get());
  }
  chunks_.push_back(std::move(chunk));
  cut_games_ += games;
  cut_bytes_ += bytes;
  lock.unlock();
  changed_.notify_all();
  return true;
}

void GameFeed::parse_chunks() {
  for (;;) {
    Chunk* chunk = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !unparsed_.empty(); });
      if (stop_) return;
      chunk = unparsed_.front();
      unparsed_.pop_front();
    }
    parse(*chunk);
    {
      std::lock_guard lock(mutex_);
      chunk->parsed = true;
    }
    changed_.notify_all();
  }
}

void GameFeed::parse(Chunk& chunk) const {
  // A failure to allocate while parsing reaches the import after the games
  // before it, as it would have reading the stream itself.
  try {
    pgn::MemorySource source(chunk.text);
    // The cutter has dropped what lies between the games, the rest of a
    // cut game included.
    pgn::PgnTokenizer tokenizer(source, limits_, chunk.from, pgn::CutRests::Removed);
    chunk.games.reserve(chunk.count);
    for (size_t i = 0; i < chunk.count; ++i) {
      // Bytes in memory cannot fail to read, and the cutter has passed over
      // exactly `count` games in them: anything else is a fault of the
      // feed, which must not pass for the end of the stream.
      auto raw = tokenizer.next_game();
      if (!raw || !*raw) throw std::logic_error("game feed: a chunk holds fewer games than were cut");
      // A game that ends at its byte bound went on in the stream when the
      // cutter saw it go on; here the next game's bytes follow it instead.
      (*raw)->cut = (*raw)->cut || chunk.cut[i];
      chunk.games.push_back(pgn::build_parsed_game(std::move(**raw)));
    }
  } catch (...) {
    chunk.thrown = std::current_exception();
    chunk.error.reset();
    chunk.last = true;
  }
  std::string().swap(chunk.text);
}

base::Result<std::optional<pgn::ParsedGame>, pgn::IoError> GameFeed::next() {
  while (!taking_ || taken_ == taking_->games.size()) {
    if (done_ || (taking_ && taking_->last)) {
      done_ = true;
      if (taking_ && taking_->thrown) std::rethrow_exception(taking_->thrown);
      if (taking_ && taking_->error) return base::fail(*taking_->error);
      return std::optional<pgn::ParsedGame>();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() && chunks_.front()->parsed; });
    taking_ = std::move(chunks_.front());
    chunks_.pop_front();
    cut_games_ -= taking_->count;
    cut_bytes_ -= taking_->bytes;
    taken_ = 0;
    lock.unlock();
    changed_.notify_all();
  }
  return std::optional<pgn::ParsedGame>(std::move(taking_->games[taken_++]));
}

}  // namespace store
