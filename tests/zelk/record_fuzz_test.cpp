// Mutated allocator records and file headers: the decoders refuse what they
// cannot trust and never read out of bounds or stop on an assertion. Run
// under AddressSanitizer to check the memory side.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/le.h"
#include "support/crash_backend.h"
#include "zelk/tree_store/page_store/header.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "zelk/tree_store/page_store/region.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One random damage: flipped bytes, a rewritten u32 field, a cut or an
// appended tail.
Bytes mutate(const Bytes& in, std::mt19937_64& rng) {
  Bytes b = in;
  // Cases 0 and 1 share a body, so bit flips come up twice as often as each other damage.
  switch (rng() % 5) {
    case 0:
    case 1: {
      int n = 1 + int(rng() % 4);
      // An empty record must skip the loop, since the modulo by its size would divide by zero. The
      // same bit may be hit twice, which undoes the damage.
      for (int i = 0; i < n && !b.empty(); ++i) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
      break;
    }
    case 2: {
      if (b.size() < 4) break;
      // Picks a 4-byte-aligned offset, so a whole field is replaced when the record is laid out in
      // u32s. A 10-byte record gives offset 0 or 4.
      size_t at = (rng() % (b.size() / 4)) * 4;
      uint32_t old = base::load_u32(b.data() + at);
      // Values near the old one and near the record's size aim at off-by-one bounds checks. The
      // arithmetic wraps: an old value of 0 makes old - 1 equal 0xffffffff.
      const uint32_t values[] = {0, 1, old + 1, old - 1, 0xffffffffu, uint32_t(b.size()),
                                 uint32_t(b.size() + 8), uint32_t(rng())};
      base::store_u32(b.data() + at, values[rng() % 8]);
      break;
    }
    case 3:
      // The + 1 keeps the modulo valid for an empty record and lets the cut keep the full length,
      // so some inputs pass through unchanged.
      b.resize(rng() % (b.size() + 1));
      break;
    default:
      // Appends 1 to 16 bytes, all of one random value.
      b.resize(b.size() + 1 + rng() % 16, uint8_t(rng()));
      break;
  }
  return b;
}

std::vector<Bytes> allocator_seeds(std::mt19937_64& rng) {
  std::vector<Bytes> seeds;
  BuddyAllocator a(300, 512);
  // Orders 0 to 3 leave a mix of taken and free blocks for the damage to land on. A failed
  // allocation is ignored, as the exact fill does not matter.
  for (int i = 0; i < 60; ++i) a.alloc_inner(uint8_t(rng() % 4));
  seeds.push_back(bytes_of(a.to_vec()));
  seeds.push_back(bytes_of(BuddyAllocator(5, 8).to_vec()));
  return seeds;
}

TEST(RecordFuzz, BitmapDecoder) {
  std::mt19937_64 rng(101);
  auto b = BtreeBitmap::new_padded(1000, 1000, 1048576);
  b.clear(70);
  b.clear(999);
  // Besides the large bitmap, the seeds cover 65 bits, one more than a 64-bit word holds, and a
  // bitmap with no bits at all.
  const std::vector<Bytes> seeds = {bytes_of(b.to_vec()),
                                    bytes_of(BtreeBitmap::new_padded(65, 65, 65).to_vec()),
                                    bytes_of(BtreeBitmap::new_padded(0, 0, 0).to_vec())};
  for (int i = 0; i < 20000; ++i) {
    auto bytes = mutate(seeds[i % seeds.size()], rng);
    auto decoded = BtreeBitmap::from_bytes(bytes);
    if (!decoded) continue;
    // Damage may leave a record valid, so acceptance is no failure. An accepted bitmap must then
    // keep its search result below its own length, or the set that follows would go out of range.
    if (auto bit = decoded->find_first_unset()) {
      ASSERT_LT(*bit, decoded->len());
      decoded->set(*bit);
    }
    // Whatever was accepted, and changed since, must still encode to a record the decoder takes.
    ASSERT_TRUE(BtreeBitmap::from_bytes(bytes_of(decoded->to_vec())).has_value());
  }
}

TEST(RecordFuzz, BuddyDecoder) {
  std::mt19937_64 rng(202);
  auto seeds = allocator_seeds(rng);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    auto bytes = mutate(seeds[i % seeds.size()], rng);
    auto a = BuddyAllocator::from_bytes(bytes);
    if (!a) continue;
    ++accepted;
    // The results are dropped: these calls run to show that they finish on any accepted state.
    a->trailing_free_pages();
    a->highest_free_order();
    for (int k = 0; k < 8; ++k) {
      uint8_t order = uint8_t(rng() % (a->max_order() + 1));
      if (auto index = a->alloc_inner(order)) {
        // The block's end must lie inside the region: index 3 at order 2 covers pages 12-15, so it
        // needs a length of at least 16. The shift is done in 64 bits so that a huge index cannot
        // wrap and pass.
        ASSERT_LE((uint64_t(*index) + 1) << order, a->len());
        a->free_inner(*index, order);
      }
    }
    ASSERT_TRUE(BuddyAllocator::from_bytes(bytes_of(a->to_vec())).has_value());
  }
  EXPECT_GT(accepted, 0);  // harmless damage (a flipped free bit) still decodes
}

TEST(RecordFuzz, TrackerDecoder) {
  std::mt19937_64 rng(303);
  // A new tracker shows every region as full, so these two calls give the seed its only clear
  // bits: region 0 at order 20 and region 1 at order 3.
  RegionTracker t(1000, 21);
  t.mark_free(20, 0);
  t.mark_free(3, 1);
  const Bytes seed = bytes_of(t.to_vec());
  for (int i = 0; i < 3000; ++i) {
    auto bytes = mutate(seed, rng);
    auto decoded = RegionTracker::from_bytes(bytes);
    if (!decoded) continue;
    // A decoded tracker may still name regions the file lacks. This check comes before any search,
    // and after it a result can only be region 0 or 1.
    if (!decoded->fits_regions(2)) continue;
    for (uint8_t o = 0; o < 21; ++o) {
      if (auto r = decoded->find_free(o)) {
        ASSERT_LT(*r, 2u);
      }
    }
  }
}

TEST(RecordFuzz, HeaderAndOpen) {
  using testing::CrashBackend;
  using testing::MemoryDisk;
  std::mt19937_64 rng(404);
  const uint32_t P = 4096;
  DatabaseLayout layout(RegionLayout(1u << 20, 0, P), 0, RegionLayout(16, 0, P));
  auto header = DatabaseHeader::fresh(layout);
  header.transaction_slots[1].transaction_id = 3;
  // Gives slot 1 a root to follow at page 2. The file's pages stay zero, since just the header is
  // copied in below.
  header.transaction_slots[1].data_root = BtreeHeader{PageNumber(0, 2, 0), 5, 9};
  Bytes file(layout.len(), 0);
  auto hb = header.to_bytes(true);
  std::copy(hb.begin(), hb.end(), file.begin());
  const Bytes seed(hb.begin(), hb.end());

  for (int i = 0; i < 1500; ++i) {
    auto bytes = mutate(seed, rng);
    // The damage may have changed the length, but the parser takes a span of fixed size, so the
    // header is cut or zero-filled back to it.
    bytes.resize(DB_HEADER_SIZE, 0);
    auto parsed = DatabaseHeader::from_bytes(std::span<const uint8_t, DB_HEADER_SIZE>(bytes.data(), DB_HEADER_SIZE));
    // The layout is validated before its length is computed, because damaged counts could
    // otherwise reach that arithmetic.
    if (parsed && parsed->first.validate_layout()) {
      auto copy = parsed->first;
      (void)copy.layout().len();
      (void)copy.pick_primary_for_repair(parsed->second);
    }
    // The whole open path over the damaged header: an error or a store,
    // never an assertion.
    Bytes image = file;
    std::copy(bytes.begin(), bytes.end(), image.begin());
    // One image in four gets 0 to 2 extra zero pages, so the file's length can disagree with what
    // the header says.
    if (rng() % 4 == 0) image.insert(image.end(), size_t(P) * (rng() % 3), uint8_t(0));
    auto tm = TransactionalMemory::create(std::make_unique<CrashBackend>(std::make_shared<MemoryDisk>(image)),
                                          false, P, std::nullopt, 1 << 20);
    if (!tm) continue;
    // The damaged root may point anywhere, so its page is fetched too. An error is as good a
    // result as a page.
    if (auto root = (*tm)->get_data_root()) (void)(*tm)->get_page(root->root);
  }
}

}  // namespace
}  // namespace zelk
