// Typed tables: insert, get, remove and len on the writable handle, the
// 3 GiB limit, staging at close, read-only handles on a committed snapshot,
// range iteration from both ends with skipping, and draining.
#include <gtest/gtest.h>

#include "table_fixture.h"

namespace zelk::testing {
namespace {

TEST(Table, InsertGetRemoveAndLen) {
  TableStore db;
  auto txn = db.begin();
  auto t = txn->open_table<Text, uint64_t>("ratings");
  EXPECT_EQ(t.len(), 0u);
  EXPECT_FALSE(t.get("carlsen")->has_value());
  EXPECT_FALSE(t.insert("carlsen", 2830)->has_value());
  EXPECT_FALSE(t.insert("anand", 2750)->has_value());
  // The result has two layers: the outer one reports a storage error, the inner one holds the
  // value the key had before, or nothing for a new key. Both are tested before the double
  // dereference, and the old 2830 must come back while the table already holds 2840.
  auto previous = t.insert("carlsen", 2840);
  ASSERT_TRUE(previous.has_value() && previous->has_value());
  EXPECT_EQ(*(*previous)->value(), 2830u);
  EXPECT_EQ(t.len(), 2u);
  EXPECT_EQ(*(*t.get("carlsen"))->value(), 2840u);
  EXPECT_FALSE(t.remove("nobody")->has_value());
  EXPECT_EQ(t.len(), 2u);
  {
    auto removed = t.remove("anand");
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ(*(*removed)->value(), 2750u);
  }
  EXPECT_EQ(t.len(), 1u);
  { auto removed = t.remove("carlsen"); }
  EXPECT_EQ(t.len(), 0u);
  // Removing the last key drops the root itself, so an empty table is one without a root, not one
  // with an empty leaf.
  EXPECT_FALSE(t.root().has_value());
}

TEST(Table, ClosingStagesTheRootAndCount) {
  TableStore db;
  auto txn = db.begin();
  {
    auto t = txn->open_table<uint64_t, uint32_t>("t");
    ASSERT_TRUE(t.insert(1, 10).has_value());
  }
  ASSERT_TRUE(txn->tables().has_staged("t"));
  {
    // Nothing is committed yet, so this handle has to start from the root staged by the first one;
    // otherwise key 1 would not be there to remove.
    auto t = txn->open_table<uint64_t, uint32_t>("t");
    { auto removed = t.remove(1); }
  }
  // Asking through the transaction's own tables gives the staged state, which after the removal is
  // no root and a length of 0.
  auto record = txn->tables().get_table_untyped("t", TableKind::Normal);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_FALSE((*record)->table_root().has_value());
  EXPECT_EQ((*record)->table_length(), 0u);
  db.commit(std::move(txn));
}

TEST(Table, ValueTooLargeLeavesTheTableUnchanged) {
  TableStore db;
  auto txn = db.begin();
  auto t = txn->open_table<uint64_t, Bytes>("blobs");
  ASSERT_TRUE(t.insert(1, ByteString(10, 1)).has_value());
  auto root = t.root();
  // The view built on this single byte claims one byte more than 3 GiB, 3221225472 + 1 =
  // 3221225473. Reading its contents would run past the array, so the test depends on the refusal
  // coming from the length alone.
  static const uint8_t byte = 0;
  // Only the length is looked at: the limit is tested before anything else.
  auto r = t.insert(2, ByteView(&byte, kMaxValueLength + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::ValueTooLarge);
  EXPECT_EQ(r.error().length(), 3221225473u);
  EXPECT_EQ(r.error().to_string(),
            "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  // The same root and count as before show that the refused insert wrote nothing; key 1 is still
  // the single entry.
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.len(), 1u);
  // The limit itself is still accepted; one byte more is the first length refused.
  EXPECT_EQ(encoded_length<Bytes>(ByteView(&byte, kMaxValueLength)), kMaxValueLength);
}

// A committed table of the keys 0, 10, ..., 90 and its read-only handle.
struct Committed {
  // Declared before the handle, and so destroyed after it, because members are destroyed in
  // reverse order and the handle reads from this store.
  TableStore db;
  std::optional<ReadOnlyTable<uint64_t, uint32_t>> table;

  Committed() {
    auto txn = db.begin();
    {
      auto t = txn->open_table<uint64_t, uint32_t>("t");
      // Each value is its key plus one, so a value read back also tells which key it came from: 30
      // holds 31 and 90 holds 91.
      for (uint64_t k = 0; k < 100; k += 10) t.insert(k, uint32_t(k + 1)).value();
    }
    db.commit(std::move(txn));
    auto record = **db.read_tree().get_table<uint64_t, uint32_t>("t", TableKind::Normal);
    table.emplace(*ReadOnlyTable<uint64_t, uint32_t>::create(
        "t", record.table_root(), CacheHint::CommittedOnly, nullptr, db.store.mem));
  }
};

// Takes the range by value and drains it from one end until that end reports no entry; with back
// set, the keys come out in descending order.
std::vector<uint64_t> keys(Range<uint64_t, uint32_t> range, bool back = false) {
  std::vector<uint64_t> out;
  while (true) {
    auto item = back ? range.next_back() : range.next();
    EXPECT_TRUE(item.has_value());
    if (!item->has_value()) return out;
    out.push_back(*(*item)->first.value());
  }
}

TEST(Table, RangesOfEveryKind) {
  Committed c;
  using R = KeyRange<uint64_t>;
  auto& t = *c.table;
  EXPECT_EQ(t.len(), 10u);
  EXPECT_EQ(*(*t.get(30))->value(), 31u);
  struct Case {
    const char* what;
    RangeBounds bounds;
    std::vector<uint64_t> expected;
  };
  // The upper bound of between is exclusive: 20 to 50 stops at 40, while 15 to 51 still takes in
  // 50. Bounds need not be keys, and reversed bounds give an empty range instead of an error.
  std::vector<Case> cases = {
      {"all", R::all(), {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {"between", R::between(20, 50), {20, 30, 40}},
      {"between off-key bounds", R::between(15, 51), {20, 30, 40, 50}},
      {"from", R::from(75), {80, 90}},
      {"from above every key", R::from(95), {}},
      {"empty between", R::between(30, 30), {}},
      {"lower above upper", R::between(60, 20), {}},
      {"inclusive lower above upper", R::between_inclusive(60, 20), {}},
  };
  for (const auto& k : cases) {
    auto forward = t.range(k.bounds);
    ASSERT_TRUE(forward.has_value()) << k.what;
    EXPECT_EQ(keys(std::move(*forward)), k.expected) << k.what;
    // The first range was moved away and drained, so the backward pass needs a fresh one; it must
    // give the exact mirror of the forward keys.
    auto backward = t.range(k.bounds);
    std::vector<uint64_t> reversed(k.expected.rbegin(), k.expected.rend());
    EXPECT_EQ(keys(std::move(*backward), true), reversed) << k.what;
  }
}

TEST(Table, BothEndsMeetAndSkippingReportsShortfalls) {
  Committed c;
  auto range = *c.table->range(KeyRange<uint64_t>::between(20, 50));  // 20, 30, 40
  // Both ends draw on the same three entries. After 20 from the front, 40 from the back and 30
  // from the front, neither end may hand out a key a second time.
  EXPECT_EQ(*(*range.next())->first.value(), 20u);
  EXPECT_EQ(*(*range.next_back())->first.value(), 40u);
  EXPECT_EQ(*(*range.next())->first.value(), 30u);
  EXPECT_FALSE(range.next()->has_value());
  EXPECT_FALSE(range.next_back()->has_value());

  auto skip = *c.table->range(KeyRange<uint64_t>::between(20, 50));
  // The return value is the number of steps that could not be made: 5 asked with 3 entries present
  // leaves 2.
  EXPECT_EQ(skip.advance_by(5), 2u);
  auto exact = *c.table->range(KeyRange<uint64_t>::between(20, 50));
  EXPECT_EQ(exact.advance_by(3), 0u);
  EXPECT_FALSE(exact.next()->has_value());
  auto back = *c.table->iter();
  // Skipping 90 down to 20 leaves 0 and 10. Taking 10 from the back leaves one entry, so a skip of
  // 2 from the front falls short by 1.
  EXPECT_EQ(back.advance_back_by(8), 0u);
  EXPECT_EQ(*(*back.next_back())->first.value(), 10u);
  EXPECT_EQ(back.advance_by(2), 1u);

  // The checked skips count alike on a sound table.
  auto checked = *c.table->range(KeyRange<uint64_t>::between(20, 50));
  EXPECT_EQ(*checked.checked_advance_by(1), 0u);
  EXPECT_EQ(*(*checked.next_back())->first.value(), 40u);
  // With 20 skipped and 40 taken, 30 is the one entry left, so 3 steps back fall short by 2.
  EXPECT_EQ(*checked.checked_advance_back_by(3), 2u);
  EXPECT_FALSE(checked.next()->has_value());
}

TEST(Table, GuardsOutliveTheirRangeAndTable) {
  std::optional<AccessGuard<uint32_t>> value;
  {
    // The store, the table and the range all die at the end of this block, so the guard moved out
    // of it has to keep the bytes of its value alive by itself.
    Committed c;
    auto range = *c.table->iter();
    auto item = *range.next_back();
    value.emplace(std::move(item->second));
  }
  EXPECT_EQ(*value->value(), 91u);
}

TEST(Table, EmptyTablesReadNothingFromEitherHandle) {
  TableStore db;
  auto txn = db.begin();
  auto t = txn->open_table<Text, uint32_t>("empty");
  EXPECT_FALSE(t.get("x")->has_value());
  auto range = *t.iter();
  EXPECT_FALSE(range.next()->has_value());
  EXPECT_FALSE(range.next_back()->has_value());
  auto ro = ReadOnlyTable<Text, uint32_t>::create("empty", std::nullopt, CacheHint::CommittedOnly,
                                                   nullptr, db.store.mem);
  ASSERT_TRUE(ro.has_value());
  EXPECT_FALSE(ro->get("x")->has_value());
  EXPECT_EQ(ro->len(), 0u);
}

TEST(Table, DrainingBelowABoundKeepsTheRest) {
  TableStore db;
  auto txn = db.begin();
  {
    auto t = txn->open_table<uint64_t, Bytes>("t");
    for (uint64_t k = 0; k < 500; ++k) t.insert(k, ByteString(40, uint8_t(k))).value();
  }
  db.commit(std::move(txn));
  txn = db.begin();
  {
    auto t = txn->open_table<uint64_t, Bytes>("t");
    std::vector<uint64_t> drained;
    {
      // Entries leave the table as they are drawn, so the loop runs to the end. The inner block
      // ends the extraction before the table is counted and iterated again.
      auto extract = *t.extract_from_if(KeyRange<uint64_t>::below(300));
      while (auto item = *extract.next()) drained.push_back(*item->first.value());
    }
    ASSERT_EQ(drained.size(), 300u);
    EXPECT_TRUE(std::is_sorted(drained.begin(), drained.end()));
    EXPECT_EQ(t.len(), 200u);
    EXPECT_EQ(*(*(*t.iter()).next())->first.value(), 300u);
  }
  db.commit(std::move(txn));
  EXPECT_TRUE(*db.read_tree().verify_checksums());
}

}  // namespace
}  // namespace zelk::testing
