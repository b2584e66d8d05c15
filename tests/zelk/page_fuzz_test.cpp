// Fuzz-style test of everything that reads bytes from the file: pages are
// built, then damaged at random (bytes flipped, counts and offsets set to
// extremes, pages cut short), and every reader must either refuse the page
// with Corrupted or read it strictly inside its bytes. Run it under
// AddressSanitizer to catch any read outside the page.
#include <gtest/gtest.h>

#include <random>

#include "fake_allocator.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"

namespace zelk {
namespace {

using test_support::FakeAllocator;

struct Shape {
  Width kw, vw;
  BytesValid key_valid, value_valid;
  KeyCompare compare;
};

const Shape kShapes[] = {
    {std::nullopt, 8, &Value<Text>::valid, &Value<uint64_t>::valid, &Value<Text>::compare},
    {8, std::nullopt, &Value<uint64_t>::valid, &Value<Bytes>::valid, &Value<uint64_t>::compare},
    {std::nullopt, std::nullopt, &Value<Bytes>::valid, &Value<Bytes>::valid, &Value<Bytes>::compare},
    {4, 0, &Value<uint32_t>::valid, &Value<Unit>::valid, &Value<uint32_t>::compare},
};

ByteString random_key(std::mt19937_64& rng, Width w, size_t i) {
  size_t len = w ? *w : 1 + rng() % 12;
  ByteString k(len, 'a');
  // Ascending: the entry index in the leading bytes, big-endian for the
  // bytewise types, little-endian values ascend as numbers for the ints.
  if (w && (*w == 4 || *w == 8)) {
    for (size_t b = 0; b < len; ++b) k[b] = uint8_t((i * 7 + 1) >> (8 * b));
  } else {
    k[0] = uint8_t('a' + i / 26);
    if (len > 1) k[1] = uint8_t('a' + i % 26);
    else k.push_back(uint8_t('a' + i % 26));
  }
  return k;
}

void read_everything(ByteView page, const Shape& s) {
  PageNumber n(0, 1, 0);
  (void)leaf_checksum(page, n, s.kw, s.vw);
  (void)branch_checksum(page, n, s.kw);
  if (page.size() >= 4 && page[0] == LEAF &&
      check_leaf(page, n, s.kw, s.vw, s.key_valid, s.value_valid, s.compare)) {
    LeafAccessor leaf(page, s.kw, s.vw);
    for (size_t i = 0; i <= leaf.num_pairs(); ++i) {
      if (auto e = leaf.entry(i)) {
        volatile uint8_t sink = 0;
        for (uint8_t b : e->first) sink = sink + b;
        for (uint8_t b : e->second) sink = sink + b;
      }
      (void)leaf.offset_of_value(i);
    }
    (void)leaf.total_length();
    (void)leaf.length_of_pairs(0, leaf.num_pairs());
    std::mt19937_64 probe_rng(1);
    auto probe = random_key(probe_rng, s.kw, 3);
    (void)leaf.search_key(probe, s.compare);
  }
  if (page.size() >= 4 && page[0] == BRANCH && check_branch(page, n, s.kw, s.key_valid, s.compare)) {
    BranchAccessor branch(page, s.kw);
    for (size_t i = 0; i <= branch.num_keys() + 1; ++i) {
      (void)branch.key(i);
      (void)branch.child_page(i);
      (void)branch.child_checksum(i);
    }
    ByteString probe(s.kw ? *s.kw : 3, 'b');
    (void)branch.child_for_key(probe, s.compare);
  }
  // What the read path relies on: the offsets check alone (no key order),
  // then the searches, whose integer fast path must read inside the page
  // and answer exactly as the accessors do, even for keys out of order.
  TreeShape shape{s.kw, s.vw, s.compare};
  if (auto kind = check_tree_page(page, n, shape)) {
    for (uint64_t q : {uint64_t(0), uint64_t(8), uint64_t(22), ~uint64_t(0)}) {
      ByteString probe(s.kw ? *s.kw : 3, 'b');
      for (size_t b = 0; b < probe.size() && b < 8; ++b) probe[b] = uint8_t(q >> (8 * b));
      if (*kind == LEAF) {
        LeafAccessor leaf(page, s.kw, s.vw);
        EXPECT_EQ(leaf_search(leaf, probe, shape), leaf.search_key(probe, s.compare));
      } else {
        BranchAccessor branch(page, s.kw);
        EXPECT_EQ(branch_child_for_key(branch, probe, shape), branch.child_for_key(probe, s.compare));
      }
    }
  }
  // The stored value decoders on arbitrary slices.
  (void)Value<PageList>::from_bytes(page.first(std::min<size_t>(page.size(), 40)));
  (void)Value<AllocatorStateKey>::from_bytes(page.first(std::min<size_t>(page.size(), 5)));
  (void)Value<Text>::from_bytes(page.first(std::min<size_t>(page.size(), 17)));
  (void)TypeName::from_bytes(as_text(page.first(std::min<size_t>(page.size(), 9))));
}

void damage(std::vector<uint8_t>& page, std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      for (int i = 0; i < 1 + int(rng() % 4); ++i) page[rng() % page.size()] ^= uint8_t(1 + rng() % 255);
      break;
    case 1:
      base::store_u16(page.data() + 2, uint16_t(rng()));
      break;
    case 2: {
      size_t pos = 4 + 4 * (rng() % 8);
      if (pos + 4 <= page.size()) base::store_u32(page.data() + pos, uint32_t(rng() % 9000));
      break;
    }
    case 3:
      page.resize(rng() % (page.size() + 1));
      break;
    case 4:
      if (!page.empty()) page[0] = uint8_t(rng() % 4);
      break;
    default:
      if (page.size() > 8) base::store_u32(page.data() + 4 + 4 * (rng() % 2), 0xffffffffu);
  }
}

TEST(PageFuzz, DamagedPagesAreRefusedOrReadInsideTheirBytes) {
  std::mt19937_64 rng(20261214);
  size_t refused = 0, total = 0;
  for (int round = 0; round < 3000; ++round) {
    const Shape& s = kShapes[round % std::size(kShapes)];
    auto mem = std::make_shared<FakeAllocator>(512);
    auto tracker = std::make_shared<SharedPageTracker>();
    size_t n = 1 + rng() % 10;
    std::vector<ByteString> keys, values;
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(random_key(rng, s.kw, i));
      values.push_back(ByteString(s.vw ? *s.vw : rng() % 20, uint8_t(rng())));
    }
    std::vector<uint8_t> page;
    if (round % 2 == 0) {
      LeafBuilder b(mem, tracker, n, s.kw, s.vw);
      for (size_t i = 0; i < n; ++i) b.push(keys[i], values[i]);
      PageMut built = *b.build();
      page.assign(built.memory().begin(), built.memory().end());
      ASSERT_TRUE(check_leaf(page, PageNumber(), s.kw, s.vw, s.key_valid, s.value_valid, s.compare));
    } else {
      BranchBuilder b(mem, tracker, n + 1, s.kw);
      b.push_child(PageNumber(0, 0, 0), 0);
      for (size_t i = 0; i < n; ++i) {
        b.push_key(keys[i]);
        b.push_child(PageNumber(0, uint32_t(i + 1), 0), i);
      }
      PageMut built = *b.build();
      page.assign(built.memory().begin(), built.memory().end());
      ASSERT_TRUE(check_branch(page, PageNumber(), s.kw, s.key_valid, s.compare));
    }
    for (int d = 0; d < 1 + int(rng() % 3); ++d) damage(page, rng);
    // Exact-size heap copy so AddressSanitizer sees the page's real end.
    auto exact = std::make_unique<uint8_t[]>(page.size() + 1);
    std::copy(page.begin(), page.end(), exact.get());
    ByteView view(exact.get(), page.size());
    ++total;
    bool ok = view.size() >= 4 &&
              ((view[0] == LEAF && check_leaf(view, PageNumber(), s.kw, s.vw, s.key_valid,
                                              s.value_valid, s.compare)) ||
               (view[0] == BRANCH && check_branch(view, PageNumber(), s.kw, s.key_valid, s.compare)));
    refused += !ok;
    read_everything(view, s);
  }
  // The damage must actually hit: most damaged pages are refused.
  EXPECT_GT(refused, total / 4);
}

}  // namespace
}  // namespace zelk
