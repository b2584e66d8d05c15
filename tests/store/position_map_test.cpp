#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "store/position_map.h"

namespace store {
namespace {

// The map against a plain hash map: random keys, the key 0, keys that all
// want the first slots or the last ones (probing wraps around the end),
// repeated inserts, and growth from nothing and from a reservation.
TEST(PositionMap, AgreesWithAPlainMap) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys = {0, 1, 2, 3, ~uint64_t{0}, ~uint64_t{0} - 1};
  for (uint64_t k = 4; k < 300; ++k) keys.push_back(k);                // home slot 0
  for (uint64_t k = 1; k < 300; ++k) keys.push_back(~uint64_t{0} - k);  // home slot last
  for (int i = 0; i < 50000; ++i) keys.push_back(rng());
  for (size_t reserved : {size_t{0}, size_t{60000}}) {
    PositionMap map(reserved);
    std::unordered_map<uint64_t, uint32_t> model;
    uint32_t next = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Every key a second time, a while after its first insert.
      for (uint64_t k : {keys[i], keys[i / 2]}) {
        auto [id, added] = map.insert(k, next);
        auto [it, model_added] = model.try_emplace(k, next);
        ASSERT_EQ(added, model_added) << k;
        ASSERT_EQ(id, it->second) << k;
        if (added) ++next;
      }
    }
    EXPECT_EQ(map.size(), model.size());
    for (const auto& [k, id] : model) ASSERT_EQ(map.find(k), id) << k;
    for (int i = 0; i < 1000; ++i) {
      uint64_t k = rng();
      EXPECT_EQ(map.find(k).has_value(), model.contains(k));
    }
  }
  EXPECT_FALSE(PositionMap().find(0).has_value());
  EXPECT_FALSE(PositionMap().find(5).has_value());
}

}  // namespace
}  // namespace store
