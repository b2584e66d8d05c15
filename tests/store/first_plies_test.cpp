// The position search's candidate collection against a plain model (a map
// from game to lowest ply), on both of its forms: the sorted list of a
// narrow query and the per-game array of a broad one.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "store/internal/first_plies.h"

namespace store {
namespace {

std::vector<Candidate> model(const std::vector<uint64_t>& occurrences, const GameIdSet* filter) {
  std::map<uint32_t, uint16_t> lowest;
  for (uint64_t v : occurrences) {
    auto game = static_cast<uint32_t>(v >> 16);
    auto ply = static_cast<uint16_t>(v & 0xFFFF);
    auto [it, added] = lowest.try_emplace(game, ply);
    if (!added) it->second = std::min(it->second, ply);
  }
  std::vector<Candidate> out;
  for (auto [game, ply] : lowest) {
    if (!filter || filter->contains(game)) out.push_back({game, ply});
  }
  return out;
}

TEST(FirstPlies, LowestPlyPerGameInGameOrderOnEveryForm) {
  // How the occurrences arrive: from many positions (any order), from one
  // position (ascending: no sort needed), or ascending but for the last.
  enum class Order { Any, Ascending, AscendingButLast };
  struct Case {
    const char* name;
    uint32_t counter;      // next_game_id as read from the file
    uint32_t games;        // ids drawn below this
    size_t occurrences;
    Order order;
  };
  const Case cases[] = {
      {"narrow: sorted list", 100'000, 100'000, 300, Order::Any},
      {"narrow, one position", 100'000, 100'000, 300, Order::Ascending},
      {"narrow, one value out of order", 100'000, 100'000, 300, Order::AscendingButLast},
      {"broad: per-game array", 20'000, 20'000, 30'000, Order::Any},
      {"broad, counter 0: stays a list", 0, 3'000, 9'000, Order::Any},
      {"broad, counter too small: ids above it aside", 1'000, 5'000, 20'000, Order::Any},
      {"counter far too large: stays a list", 4'000'000'000u, 50'000, 20'000, Order::Any},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    std::vector<uint64_t> occurrences;
    for (size_t i = 0; i < c.occurrences; ++i) {
      uint64_t game = rng() % c.games;
      uint64_t ply = rng() % 4 == 0 ? 0xFFFF - rng() % 3 : rng() % 200;  // plies at the top of the range too
      occurrences.push_back(game << 16 | ply);
    }
    if (c.order != Order::Any) std::sort(occurrences.begin(), occurrences.end());
    // A game id above 32 bits is taken as its low 32 bits, as the answer's
    // game id is.
    if (c.order != Order::Ascending) occurrences.push_back((uint64_t{1} << 32 | 7) << 16 | 3);
    GameIdSet some;
    for (uint32_t g = 0; g < c.games; g += 3) some.insert(g);
    GameIdSet none;
    for (const GameIdSet* filter : std::initializer_list<const GameIdSet*>{nullptr, &some, &none}) {
      FirstPlies first(c.counter);
      for (uint64_t v : occurrences) first.add(v);
      EXPECT_EQ(std::move(first).take(filter), model(occurrences, filter)) << c.name;
    }
  }
}

TEST(FirstPlies, NothingAddedGivesNothing) {
  EXPECT_TRUE(FirstPlies(10).take(nullptr).empty());
}

}  // namespace
}  // namespace store
