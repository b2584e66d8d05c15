// The candidates of a position search: from the occurrences of the matching
// positions, one (game, ply) per game at the game's lowest matching ply, in
// ascending game id. Occurrences arrive position by position, so they are
// not in game order. A few are kept as a list and sorted once; once the
// list holds more than a sixteenth of the game counter, they move into an
// array indexed by game id (one u32 per id below the counter), which needs
// no sort and bounds the memory of a broad query by the number of games
// rather than the number of occurrences. Because the switch waits for that
// many occurrences, even a wrong counter read from a damaged file cannot
// make the array larger than 64 bytes per occurrence; ids at or above the
// counter are kept aside in a hash map, and without a counter (0) the list
// simply stays.
#pragma once

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "store/games_query.h"

namespace store {

// One game of the answer and the index of its first matching position.
struct Candidate {
  uint32_t game = 0;
  uint16_t ply = 0;

  bool operator==(const Candidate&) const = default;
};

class FirstPlies {
 public:
  // `game_count` is the `next_game_id` counter: every id of a sound file
  // lies below it.
  explicit FirstPlies(uint32_t game_count);

  // One occurrence value: the game id (taken as u32) above the 16-bit ply.
  void add(uint64_t occurrence);

  // The candidates ascending by game id, only games in `filter` when one is
  // given (an empty filter keeps none). Ends the collection.
  std::vector<Candidate> take(const GameIdSet* filter) &&;

 private:
  void go_dense();
  void keep_lowest(uint32_t game, uint16_t ply);

  uint32_t game_count_;
  // Packed game << 16 | ply, until the list outgrows its share.
  std::vector<uint64_t> list_;
  // Per game id below the counter: ply + 1, 0 for none.
  std::vector<uint32_t> dense_;
  absl::flat_hash_map<uint32_t, uint16_t> outside_;
  bool is_dense_ = false;
  // The list is in ascending packed order so far (the values of a single
  // position come that way), so it needs no sort.
  bool list_sorted_ = true;
};

}  // namespace store
