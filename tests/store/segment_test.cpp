#include <array>

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "base/le.h"
#include "store/internal/segment.h"

namespace store {
namespace {

Bitmap of(std::initializer_list<uint32_t> values) {
  Bitmap b;
  for (uint32_t v : values) b.add(v);
  return b;
}

TEST(Segment, RoundTripsArrayBitsetAndRunContainers) {
  Bitmap arrays = of({0, 5, 70000, 4294967295u});
  Bitmap bitset;
  for (uint32_t v = 0; v < 20000; v += 3) bitset.add(v);
  Bitmap runs;
  for (uint32_t v = 100; v < 30000; ++v) runs.add(v);
  roaring_bitmap_run_optimize(runs.raw());
  for (const Bitmap* b : {&arrays, &bitset, &runs}) {
    std::vector<uint8_t> bytes = b->serialize();
    EXPECT_EQ(bytes.size(), roaring_bitmap_portable_size_in_bytes(b->raw()));
    ASSERT_TRUE(validate_segment(bytes).has_value()) << validate_segment(bytes).error();
    EXPECT_EQ(segment_values(bytes).value(), b->values());
    auto decoded = decode_segment(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->values(), b->values());
  }
}

// The import writes segments itself; they must be the bytes the library
// writes for the same ids added one by one and run-optimized: on both sides
// of the array/bitset limit, across containers, and with runs where they
// are smaller, or exactly as small (then the plain form stays), than an
// array or a bitset.
TEST(Segment, WrittenLikeTheLibraryWrites) {
  struct Case {
    uint32_t first, count;
    uint32_t take, skip;  // ids come in stretches of `take`, `skip` apart
  };
  const Case cases[] = {
      {0, 1, 1, 1},          {7, 4095, 1, 1},       {7, 4096, 1, 1},   {7, 4097, 1, 1},
      {65530, 9000, 1, 1},   {1u << 20, 32768, 1, 1}, {4294967295u - 9000, 4500, 1, 1},
      {123456, 200000, 1, 1},
      // runs: one long stretch, a full container, stretches a game long
      {100, 30000, 30000, 0}, {65536, 65536, 65536, 0}, {5, 70000, 60, 3},
      {65400, 20000, 7, 1},
      // the library weighs an array as its values and a 2-byte count: two
      // consecutive ids weigh as much as their run and stay an array,
      // three become a run
      {10, 2, 2, 5},          {10, 3, 3, 5},          {10, 4, 2, 5},
      // bitsets against runs: 2047 runs fit under 8192 bytes, 2048 do not
      {0, 2047 * 3, 3, 1},    {0, 2048 * 3, 3, 1},   {4294967295u - 100, 101, 101, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> ids;
    Bitmap b;
    for (uint32_t k = 0, id = c.first; k < c.count; ++k) {
      ids.push_back(id);
      b.add(id);
      id += (k + 1) % c.take == 0 ? c.skip + 1 : 1;
    }
    roaring_bitmap_run_optimize(b.raw());
    const std::string what = std::to_string(c.first) + " " + std::to_string(c.count) + " " +
                             std::to_string(c.take) + "/" + std::to_string(c.skip);
    EXPECT_EQ(serialize_ids(ids), b.serialize()) << what;
    ASSERT_TRUE(validate_segment(serialize_ids(ids)).has_value()) << what;
    EXPECT_EQ(segment_values(serialize_ids(ids)).value(), ids) << what;
    // The same containers written from bit sets.
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<SegmentContainer> containers;
    for (size_t i = 0; i < ids.size();) {
      std::array<uint64_t, kContainerWords> bits{};
      const uint32_t high = ids[i] >> 16;
      uint32_t card = 0;
      for (; i < ids.size() && ids[i] >> 16 == high; ++i, ++card) bits[(ids[i] & 0xFFFF) / 64] |= uint64_t{1} << (ids[i] % 64);
      bodies.emplace_back();
      const bool run = append_container_body(bodies.back(), bits, card);
      containers.push_back({static_cast<uint16_t>(high), card, {}, run});
    }
    for (size_t k = 0; k < containers.size(); ++k) containers[k].body = bodies[k];
    EXPECT_EQ(serialize_segment(containers), b.serialize()) << what;
  }
  EXPECT_EQ(serialize_ids({}), Bitmap().serialize());
}

TEST(Segment, PortableFormatBytes) {
  // One array container holding 1 and 2: cookie 12346, one container, key 0
  // with cardinality-1 = 1, offset 16, then the two values.
  std::vector<uint8_t> want = {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 1, 0, 2, 0};
  EXPECT_EQ(of({1, 2}).serialize(), want);
}

// Damaged segments the bitmap library itself would accept or misread.
TEST(Segment, DamagedSegmentsAreRejected) {
  const std::vector<uint8_t> good = of({1, 2, 3}).serialize();  // header 16 bytes, values at 16
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"unsorted array", [](auto& b) { std::swap(b[16], b[18]); }},
      {"duplicate value", [](auto& b) { b[18] = b[16]; }},
      {"cardinality past the end", [](auto& b) { b[10] = 9; }},
      {"bad cookie", [](auto& b) { b[0] = 0x11; }},
      {"wrong offset", [](auto& b) { b[12] = 17; }},
      {"trailing bytes", [](auto& b) { b.push_back(0); }},
      {"cut short", [](auto& b) { b.pop_back(); }},
      {"empty", [](auto& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(validate_segment(bytes).has_value()) << c.what;
    EXPECT_FALSE(decode_segment(bytes).has_value()) << c.what;
  }
}

TEST(Segment, ContainerKeysAndBitsetCardinalityChecked) {
  // Two containers with the same key.
  Bitmap two = of({1, 70000});
  std::vector<uint8_t> bytes = two.serialize();
  base::store_u16(bytes.data() + 12, 0);  // second key 1 -> 0
  EXPECT_FALSE(validate_segment(bytes).has_value());

  Bitmap dense;
  for (uint32_t v = 0; v < 10000; v += 2) dense.add(v);
  bytes = dense.serialize();
  ASSERT_TRUE(validate_segment(bytes).has_value());
  bytes.back() ^= 0x80;  // one more bit than the header's cardinality
  EXPECT_FALSE(validate_segment(bytes).has_value());

  Bitmap runs;
  for (uint32_t v = 10; v < 5000; ++v) runs.add(v);
  for (uint32_t v = 6000; v < 9000; ++v) runs.add(v);
  roaring_bitmap_run_optimize(runs.raw());
  bytes = runs.serialize();
  ASSERT_TRUE(validate_segment(bytes).has_value());
  // Runs: cookie(4) flags(1) header(4), then nruns(2), run 1 at +2, run 2 at +6.
  const size_t first = 4 + 1 + 4 + 2;
  base::store_u16(bytes.data() + first + 4, 20);  // second run starts inside the first
  EXPECT_FALSE(validate_segment(bytes).has_value());
}

}  // namespace
}  // namespace store
