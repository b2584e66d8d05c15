// A committed page whose bytes no longer hash to the checksum its parent
// records (one flipped bit in a value: the layout is intact, so only the
// checksum can tell). Every way the tree code reads such a page, for a
// reader and for a writer that would rewrite it, answers Corrupted instead
// of the damaged value, and a refused change leaves the tree unusable for a
// commit, so the damage is never copied under a fresh checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "store_test_util.h"
#include "tree_fixture.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/btree_sorted_get.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/table_range.h"

namespace zelk::testing {
namespace {

const TreeShape kShape = shape_of<uint32_t, Bytes>();

ByteString u32(uint32_t v) { return Value<uint32_t>::as_bytes(v); }

// A committed tree of u32 -> 100-byte values, reopened with empty caches
// after one bit of a value in leaf `victim_child` of the root (or in the
// root itself, for a tree of one leaf) was flipped in the file.
struct DamagedTree {
  Store s;
  std::optional<BtreeHeader> header;
  PageNumber victim{};
  uint32_t inside = 0;  // a key stored in the damaged leaf
  uint32_t count = 0;

  DamagedTree(uint32_t entries, size_t victim_child) : count(entries) {
    auto tree = s.tree<uint32_t, Bytes>();
    for (uint32_t k = 0; k < entries; ++k)
      EXPECT_TRUE(tree.insert(2 * k, ByteString(100, uint8_t(k))).has_value());
    header = *tree.finalize_dirty_checksums();
    s.commit(header);
    victim = header->root;
    PageImpl root = *s.mem->get_page(header->root);
    if (root.memory()[0] == BRANCH) victim = *BranchAccessor(root, 4).child_page(victim_child);
    PageImpl leaf = *s.mem->get_page(victim);
    LeafAccessor entries_of(leaf.memory(), size_t(4), std::nullopt);
    inside = *Value<uint32_t>::from_bytes(entries_of.key_unchecked(0));
    const size_t value_start = entries_of.value_range(0)->first;
    const uint64_t at = victim.address_range_start(4096, uint64_t(1) << 32, 0) + value_start + 7;
    uint8_t byte = leaf.memory()[value_start + 7] ^ 0x10;
    const std::vector<PageNumber> pages = check_tree(*s.mem, header, kShape).pages;
    EXPECT_TRUE(s.disk->write(at, {&byte, 1}).has_value());
    // Reopened with empty caches and the tree's pages in use, as after a
    // clean close (which keeps the allocators without reading the trees).
    s.reopen();
    for (PageNumber p : pages) s.mem->mark_page_allocated(p);
  }
};

void expect_corrupted(const StorageError& e) {
  EXPECT_TRUE(e.is(StorageError::Kind::Corrupted)) << e.to_string();
  EXPECT_NE(e.to_string().find("checksum differs"), std::string::npos) << e.to_string();
}

// Steps through the whole range in one direction; the first error, or a
// failure of the test when there is none.
void expect_walk_fails(StorageResult<BtreeRangeIter> it, bool reverse, uint32_t entries) {
  ASSERT_TRUE(it.has_value()) << it.error().to_string();
  for (uint32_t i = 0; i <= entries; ++i) {
    auto e = reverse ? it->next_back() : it->next();
    if (!e) return expect_corrupted(e.error());
    ASSERT_TRUE(e->has_value()) << "the walk ended without meeting the damaged leaf";
  }
  FAIL() << "the walk never ended";
}

class AllKeys final : public SortedKeys {
 public:
  explicit AllKeys(uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) keys_.push_back(u32(2 * k));
  }
  size_t size() const override { return keys_.size(); }
  ByteView key(size_t i) override { return keys_[i]; }
  StorageResult<bool> found(size_t, ByteView) override { return true; }

 private:
  std::vector<ByteString> keys_;
};

TEST(DamagedPage, EveryReadOfTheDamagedLeafIsCorrupted) {
  struct Case {
    const char* name;
    std::function<void(DamagedTree&)> run;
  } cases[] = {
      {"point lookup",
       [](DamagedTree& t) {
         auto view = Btree<uint32_t, Bytes>::create(t.header, CacheHint::CommittedOnly, nullptr, t.s.mem);
         ASSERT_TRUE(view.has_value());
         auto got = view->get(t.inside);
         ASSERT_FALSE(got.has_value()) << "the damaged value was answered";
         expect_corrupted(got.error());
       }},
      {"walk forwards",
       [](DamagedTree& t) {
         expect_walk_fails(BtreeRangeIter::create(RangeBounds::all(), t.header, t.s.mem,
                                                  CacheHint::CommittedOnly, kShape),
                           false, t.count);
       }},
      {"walk backwards",
       [](DamagedTree& t) {
         expect_walk_fails(BtreeRangeIter::create(RangeBounds::all(), t.header, t.s.mem,
                                                  CacheHint::CommittedOnly, kShape),
                           true, t.count);
       }},
      {"checked skip over the whole range, from either end",
       [](DamagedTree& t) {
         for (bool back : {false, true}) {
           auto it = BtreeRangeIter::create(RangeBounds::all(), t.header, t.s.mem, CacheHint::CommittedOnly, kShape);
           ASSERT_TRUE(it.has_value()) << it.error().to_string();
           Range<uint32_t, Bytes> range(std::move(*it), nullptr);
           auto skipped = back ? range.checked_advance_back_by(t.count) : range.checked_advance_by(t.count);
           ASSERT_FALSE(skipped.has_value()) << "the skip passed over the damaged leaf, " << *skipped << " short";
           expect_corrupted(skipped.error());
         }
       }},
      {"range from a key of the leaf",
       [](DamagedTree& t) {
         auto it = BtreeRangeIter::create(RangeBounds::from(u32(t.inside)), t.header, t.s.mem,
                                          CacheHint::CommittedOnly, kShape);
         ASSERT_FALSE(it.has_value());
         expect_corrupted(it.error());
       }},
      {"sorted lookup, leaves read in joined runs",
       [](DamagedTree& t) {
         AllKeys keys(t.count);
         auto r = btree_get_sorted(*t.s.mem, t.header, CacheHint::CommittedOnly, kShape, keys);
         ASSERT_FALSE(r.has_value());
         expect_corrupted(r.error());
       }},
      {"sorted lookup, for the write transaction",
       [](DamagedTree& t) {
         AllKeys keys(t.count);
         auto r = btree_get_sorted(*t.s.mem, t.header, CacheHint::CheckWriteBuffer, kShape, keys);
         ASSERT_FALSE(r.has_value());
         expect_corrupted(r.error());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DamagedTree t(200, 1);
    // A second try meets the page in the read cache: still refused.
    for (int round = 0; round < 2; ++round) c.run(t);
  }
}

TEST(DamagedPage, ChangesThatWouldRewriteTheDamagedLeafAreRefused) {
  struct Case {
    const char* name;
    uint32_t entries;  // 5: the damaged leaf is the root
    std::function<StorageResult<void>(BtreeMut<uint32_t, Bytes>&, uint32_t inside)> change;
  } cases[] = {
      {"insert beside a damaged key", 200,
       [](auto& tree, uint32_t inside) -> StorageResult<void> {
         TRY(tree.insert(inside + 1, ByteString(10, 1)));
         return {};
       }},
      {"replace a damaged key's value", 200,
       [](auto& tree, uint32_t inside) -> StorageResult<void> {
         TRY(tree.insert(inside, ByteString(10, 1)));
         return {};
       }},
      {"remove from the damaged leaf", 200,
       [](auto& tree, uint32_t inside) -> StorageResult<void> {
         TRY(tree.remove(inside));
         return {};
       }},
      {"bulk merge into the damaged leaf", 200,
       [](auto& tree, uint32_t inside) -> StorageResult<void> {
         ByteString key = u32(inside + 1), value(10, 1);
         std::vector<SortedEntry> run{{key, value}};
         return tree.insert_sorted(run);
       }},
      {"insert into a damaged root leaf", 5,
       [](auto& tree, uint32_t inside) -> StorageResult<void> {
         TRY(tree.insert(inside + 1, ByteString(10, 1)));
         return {};
       }},
      {"bulk merge into a damaged root leaf", 5,
       [](auto& tree, uint32_t inside) -> StorageResult<void> {
         ByteString key = u32(inside + 1), value(10, 1);
         std::vector<SortedEntry> run{{key, value}};
         return tree.insert_sorted(run);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DamagedTree t(c.entries, 1);
    auto tree = t.s.tree<uint32_t, Bytes>(t.header);
    auto changed = c.change(tree, t.inside);
    ASSERT_FALSE(changed.has_value()) << "the damaged leaf was rewritten";
    expect_corrupted(changed.error());
    EXPECT_TRUE(tree.change_failed());
    EXPECT_FALSE(tree.finalize_dirty_checksums().has_value()) << "the tree must not be committed";
  }
}

TEST(DamagedPage, IntactLeavesAroundTheDamageStayReadable) {
  DamagedTree t(200, 1);
  auto view = Btree<uint32_t, Bytes>::create(t.header, CacheHint::CommittedOnly, nullptr, t.s.mem);
  ASSERT_TRUE(view.has_value());
  auto first = view->get(0);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->bytes()[0], uint8_t(0));
  auto last = view->last();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(*(*last)->first.value(), 2 * (t.count - 1));
  // A write transaction changes an intact leaf of the same tree.
  auto tree = t.s.tree<uint32_t, Bytes>(t.header);
  ASSERT_TRUE(tree.insert(1, ByteString(10, 1)).has_value());
  EXPECT_FALSE(tree.change_failed());
}

// The same damage in a store file read through the store's own handles,
// the game table's way: a sorted lookup that takes leaves in place from the
// mapped file, and a lookup through the read cache.
TEST(DamagedPage, StoreFileReadsInPlaceAndThroughTheCache) {
  test::TempDir dir;
  const std::string path = dir.file("damaged.zelk");
  const size_t kLength = 300;
  {
    auto db = Database::builder().create(path);
    ASSERT_TRUE(db.has_value());
    test::fill_records(**db, 0, 200, kLength);
  }
  // Flip one bit in the middle of record 100's value.
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const ByteString marker = test::record_bytes(100, kLength);
    auto at = std::search(image.begin(), image.end(), marker.begin(), marker.end());
    ASSERT_NE(at, image.end());
    file.seekp(std::streamoff(at - image.begin()) + 150);
    char flipped = char(at[150] ^ 0x01);
    file.write(&flipped, 1);
  }
  auto db = Database::builder().create(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto txn = (*db)->begin_read();
  ASSERT_TRUE(txn.has_value());
  auto table = txn->open_table(test::kRecords);
  ASSERT_TRUE(table.has_value());
  std::vector<uint32_t> keys;
  for (uint32_t k = 0; k < 200; ++k) keys.push_back(k);
  for (int round = 0; round < 2; ++round) {
    size_t seen = 0;
    auto walked = table->get_sorted(std::span<const uint32_t>(keys), [&](size_t, ByteView) {
      ++seen;
      return true;
    });
    ASSERT_FALSE(walked.has_value()) << "read " << seen << " records, the damaged one among them";
    expect_corrupted(walked.error());
  }
  auto got = table->get(100);
  ASSERT_FALSE(got.has_value());
  expect_corrupted(got.error());
  auto intact = table->get(0);
  ASSERT_TRUE(intact.has_value() && intact->has_value());
}

}  // namespace
}  // namespace zelk::testing
