// Multimap tables: the value collection's byte forms, the exact thresholds
// between inline sets and value sub-trees in both directions, insert and
// remove answers, value iteration, checksum finalisation of sub-trees
// before their outer leaves, and refusal of damaged collections.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "table_fixture.h"
#include "zelk/multimap_collection.h"
#include "zelk/multimap_pages.h"
#include "zelk/tree_store/checksum.h"

namespace zelk::testing {
namespace {

ByteString bytes_of(std::initializer_list<int> v) {
  ByteString out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(MultimapCollection, ByteForms) {
  BtreeHeader header{PageNumber(1, 2, 0), (Checksum(7) << 64) | 5, 300};
  ByteString sub = DynamicCollection::make_subtree_data(header);
  // One kind byte plus the 32-byte header: 8 bytes of page number, 16 of checksum and 8 of length.
  // The checksum therefore starts at 9, its high half at 17 and the length at 25, where 300 leaves
  // its low byte, 0x2C or 44.
  ASSERT_EQ(sub.size(), 33u);
  EXPECT_EQ(sub[0], 3);
  auto stored = header.to_le_bytes();
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), sub.begin() + 1));
  EXPECT_EQ(sub[9], 5);   // checksum, low half first
  EXPECT_EQ(sub[17], 7);
  EXPECT_EQ(sub[25], 44);  // 300 = 0x12C

  ByteString five = Value<uint64_t>::as_bytes(5), nine = Value<uint64_t>::as_bytes(9);
  ByteString u64 = DynamicCollection::make_inline_data(build_inline_leaf({five, nine}, size_t(8)));
  // Kind 1, a four-byte leaf header whose last two bytes hold the count 2, then the two 8-byte
  // values: 21 bytes. A fixed width needs no offset table, so the u32 set below takes 1 + 4 + 2 *
  // 4 = 13.
  ByteString expected = bytes_of({1, 1, 0, 2, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(u64, expected);
  ByteString u32 = DynamicCollection::make_inline_data(
      build_inline_leaf({Value<uint32_t>::as_bytes(5), Value<uint32_t>::as_bytes(9)}, size_t(4)));
  EXPECT_EQ(u32.size(), 13u);

  ByteString ab = {'a', 'b'}, c = {'c'};
  ByteString text = DynamicCollection::make_inline_data(build_inline_leaf({ab, c}, std::nullopt));
  // Variable widths add a 32-bit end offset per value, counted from the leaf's start and not from
  // the kind byte: the header and two offsets fill 12 bytes, so "ab" ends at 14 and "c" at 15.
  EXPECT_EQ(text, bytes_of({1, 1, 0, 2, 0, 14, 0, 0, 0, 15, 0, 0, 0, 'a', 'b', 'c'}));

  EXPECT_EQ(collection_type_from_byte(1), DynamicCollectionType::Inline);
  EXPECT_EQ(collection_type_from_byte(3), DynamicCollectionType::SubtreeV2);
  for (int b : {0, 2, 4, 255}) EXPECT_FALSE(collection_type_from_byte(uint8_t(b)).has_value());

  // A fixed-width set needs 4 header bytes plus its values: 4 + 255 * 8 = 2044. One more value
  // makes 2052, which no longer fits. An inline leaf has to stay below half of the 4096-byte page,
  // as the table tests further down show to the byte.
  EXPECT_EQ(inline_leaf_required(255, 255 * 8, size_t(8)), 2044u);
  EXPECT_TRUE(fits_inline(2044, 4096));
  EXPECT_FALSE(fits_inline(inline_leaf_required(256, 256 * 8, size_t(8)), 4096));
}

TEST(MultimapCollection, DamagedCollectionsAreCorrupted) {
  ByteString good = DynamicCollection::make_inline_data(
      build_inline_leaf({Value<uint64_t>::as_bytes(1), Value<uint64_t>::as_bytes(2)}, size_t(8)));
  struct Case {
    const char* what;
    ByteString bytes;
  };
  // With the kind byte and the leaf header in front, the values start at bytes 5 and 13; swapping
  // their low bytes alone puts them out of order and keeps the length right.
  ByteString unordered = good;
  std::swap(unordered[5], unordered[13]);  // 2 before 1
  ByteString short_leaf = good;
  short_leaf.resize(10);
  ByteString bad_count = good;
  // The low byte of the count: 200 values would need 1600 bytes, and 16 are there.
  bad_count[3] = 200;
  ByteString sub = DynamicCollection::make_subtree_data(BtreeHeader{});
  sub.resize(32);
  std::vector<Case> cases = {
      {"empty", {}},
      {"legacy sub-tree kind", bytes_of({2, 0, 0, 0})},
      {"unknown kind", bytes_of({9})},
      {"short sub-tree", sub},
      {"truncated inline leaf", short_leaf},
      {"count beyond the bytes", bad_count},
      {"values out of order", unordered},
      {"inline leaf without header", bytes_of({1, 1, 0})},
  };
  for (const auto& c : cases) {
    auto r = DynamicCollection::parse(c.bytes, size_t(8), &Value<uint64_t>::valid,
                                      &Value<uint64_t>::compare);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << c.what;
  }
  // The undamaged bytes must pass with the same arguments, or the refusals above would prove
  // nothing about the damage.
  EXPECT_TRUE(DynamicCollection::parse(good, size_t(8), &Value<uint64_t>::valid,
                                       &Value<uint64_t>::compare)
                  .has_value());
}

// The kind byte of a key's stored collection, none when the key is absent.
template <StoredKey K, StoredKey V>
std::optional<uint8_t> collection_kind(TableStore& db, const MultimapTable<K, V>& table,
                                       const typename Value<K>::Decoded& key) {
  auto view = BtreeView::create(table.root(), CacheHint::CheckWriteBuffer, nullptr, db.store.mem,
                                multimap_shape_of<K, V>().outer);
  auto found = view->get(Value<K>::as_bytes(key));
  if (!*found) return std::nullopt;
  return (*found)->bytes()[0];
}

// Drains the iterator into copies, in the order it yields them; the bytes are copied because the
// guard that holds them ends with its turn of the loop.
template <StoredKey V>
std::vector<ByteString> values_of(StorageResult<MultimapValue<V>> values) {
  std::vector<ByteString> out;
  EXPECT_TRUE(values.has_value());
  while (true) {
    auto v = values->next();
    EXPECT_TRUE(v.has_value());
    if (!v->has_value()) return out;
    ByteView b = (*v)->bytes();
    out.emplace_back(b.begin(), b.end());
  }
}

TEST(MultimapTable, U64SetsMoveAt255And256AndBackOnRemoval) {
  TableStore db;
  auto txn = db.begin();
  auto m = txn->open_multimap<uint32_t, uint64_t>("m");
  // Values 0, 2 .. 508: 255 of them take 2044 bytes and stay inline. Adding 1001 makes 256 values,
  // 2052 bytes, and the set moves to a sub-tree.
  for (uint64_t v = 0; v < 255; ++v) ASSERT_FALSE(*m.insert(1, v * 2));
  EXPECT_EQ(collection_kind(db, m, 1), 1);
  ASSERT_FALSE(*m.insert(1, 1001));
  EXPECT_EQ(collection_kind(db, m, 1), 3);
  EXPECT_EQ(m.len(), 256u);
  size_t tracked_before;
  {
    std::lock_guard lock(txn->tracker()->mutex);
    tracked_before = txn->tracker()->policy.tracked()->size();
  }
  // One removal brings the set back to 255 values and to the inline form: the limit is the same in
  // both directions, with no gap between growing and shrinking.
  ASSERT_TRUE(*m.remove(1, 100));
  EXPECT_EQ(collection_kind(db, m, 1), 1);
  {
    // The sub-tree's root page went back at once (it was this transaction's).
    std::lock_guard lock(txn->tracker()->mutex);
    EXPECT_LT(txn->tracker()->policy.tracked()->size(), tracked_before);
  }
  EXPECT_EQ(m.len(), 255u);
  auto values = values_of(m.get(1));
  ASSERT_EQ(values.size(), 255u);
  EXPECT_EQ(values.back(), Value<uint64_t>::as_bytes(1001));
}

TEST(MultimapTable, U32SetsMoveAt511) {
  TableStore db;
  auto txn = db.begin();
  auto m = txn->open_multimap<Text, uint32_t>("m");
  // 4 + 510 * 4 = 2044 bytes fit; one more value makes 2048, exactly half a page, which does not.
  for (uint32_t v = 0; v < 510; ++v) ASSERT_FALSE(*m.insert("k", v));
  EXPECT_EQ(collection_kind(db, m, "k"), 1);
  ASSERT_FALSE(*m.insert("k", 510));
  EXPECT_EQ(collection_kind(db, m, "k"), 3);
}

TEST(MultimapTable, ByteStringValuesMoveAt2040Bytes) {
  TableStore db;
  auto txn = db.begin();
  auto m = txn->open_multimap<uint64_t, Bytes>("m");
  // A single value needs the header, one end offset and its own bytes: 4 + 4 + 2039 = 2047 stays
  // inline, while 2040 bytes reach 2048 and move. The limit counts bytes, so one value can be
  // enough for a sub-tree.
  ASSERT_FALSE(*m.insert(1, ByteString(2039, 'a')));
  EXPECT_EQ(collection_kind(db, m, 1), 1);
  ASSERT_FALSE(*m.insert(2, ByteString(2040, 'a')));
  EXPECT_EQ(collection_kind(db, m, 2), 3);
  EXPECT_EQ(values_of(m.get(2)), std::vector<ByteString>{ByteString(2040, 'a')});
}

TEST(MultimapTable, InsertAnswersWhetherTheValueWasPresent) {
  TableStore db;
  auto txn = db.begin();
  auto m = txn->open_multimap<uint32_t, uint64_t>("m");
  EXPECT_FALSE(*m.insert(3, 30));
  EXPECT_TRUE(*m.insert(3, 30));
  EXPECT_EQ(m.len(), 1u);
  for (uint64_t v = 0; v < 400; ++v) m.insert(4, v).value();
  EXPECT_EQ(collection_kind(db, m, 4), 3);
  EXPECT_TRUE(*m.insert(4, 17));
  EXPECT_EQ(m.len(), 401u);
  // Three ways to miss: a value absent from an inline set, an absent key, and a value absent from
  // a sub-tree.
  EXPECT_FALSE(*m.remove(3, 31));
  EXPECT_FALSE(*m.remove(9, 1));
  EXPECT_FALSE(*m.remove(4, 1000));
  EXPECT_TRUE(*m.remove(3, 30));
  // Taking the last value removes the key itself, so no empty collection is left in the outer
  // tree; the next insert starts a new inline set.
  EXPECT_EQ(collection_kind(db, m, 3), std::nullopt);
  EXPECT_TRUE(values_of(m.get(3)).empty());
  EXPECT_FALSE(*m.insert(3, 5));
  EXPECT_EQ(collection_kind(db, m, 3), 1);
}

TEST(MultimapTable, ValuesComeBackInOrderAndOutliveTheirTable) {
  TableStore db;
  auto txn = db.begin();
  {
    auto m = txn->open_multimap<uint16_t, Bytes>("m");
    for (const char* v : {"pear", "apple", "fig", "apple", "banana"}) {
      m.insert(1, ByteView(reinterpret_cast<const uint8_t*>(v), strlen(v))).value();
    }
    EXPECT_EQ(m.len(), 4u);
  }
  db.commit(std::move(txn));

  auto record = **db.read_tree().get_table<uint16_t, Bytes>("m", TableKind::Multimap);
  EXPECT_EQ(record.table_length(), 4u);
  // Declared outside the block so that the guard outlives both the table and the iterator it came
  // from.
  std::optional<AccessGuard<Bytes>> kept;
  {
    auto table = ReadOnlyMultimapTable<uint16_t, Bytes>::create(
        record.table_root(), record.table_length(), CacheHint::CommittedOnly, nullptr, db.store.mem);
    ASSERT_TRUE(table.has_value());
    auto values = *table->get(1);
    EXPECT_EQ(values.remaining(), 4u);
    std::vector<std::string> seen;
    while (auto v = *values.next()) {
      seen.emplace_back(as_text(v->bytes()));
      // Replaces the guard from the turn before, so the last value, "pear", is the one that stays.
      kept.emplace(std::move(*v));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"apple", "banana", "fig", "pear"}));
    EXPECT_EQ(values.remaining(), 0u);
    EXPECT_FALSE(values.next()->has_value());
    auto none = *table->get(2);
    EXPECT_EQ(none.remaining(), 0u);
    EXPECT_FALSE(none.next()->has_value());
  }
  EXPECT_EQ(as_text(kept->bytes()), "pear");
}

// Key ranges against a model: every key in order with all its values
// (inline sets and a sub-tree alike), bounds, and forward seeks that land
// inside the current leaf, further on, behind the front (no move) and past
// the end.
TEST(MultimapTable, KeyRangesYieldKeysWithTheirValuesAndSeekForward) {
  TableStore db;
  auto txn = db.begin();
  std::map<uint32_t, std::set<uint64_t>> model;
  {
    auto m = txn->open_multimap<uint32_t, uint64_t>("m");
    // The keys are even, so an odd seek or bound falls between two of them. Key k gets 1 + k % 3
    // values here: 4 holds 4 and 1004.
    for (uint32_t k = 0; k < 6000; k += 2) {
      for (uint64_t v = 0; v < 1 + k % 3; ++v) {
        m.insert(k, v * 1000 + k).value();
        model[k].insert(v * 1000 + k);
      }
    }
    for (uint64_t v = 0; v < 400; ++v) {  // past the inline limit: a sub-tree
      m.insert(3000, v).value();
      model[3000].insert(v);
    }
  }
  db.commit(std::move(txn));
  auto record = **db.read_tree().get_table<uint32_t, uint64_t>("m", TableKind::Multimap);
  auto table = *ReadOnlyMultimapTable<uint32_t, uint64_t>::create(record.table_root(), record.table_length(),
                                                                   CacheHint::CommittedOnly, nullptr, db.store.mem);
  auto key_bytes = [](uint32_t k) { return Value<uint32_t>::as_bytes(k); };
  // Reads one item: its key and all its values.
  auto take = [](MultimapRange<uint32_t, uint64_t>& range) -> std::optional<std::pair<uint32_t, std::set<uint64_t>>> {
    auto item = *range.next();
    if (!item) return std::nullopt;
    std::set<uint64_t> values;
    auto iter = *item->second.values();
    while (auto v = *iter.next()) values.insert(*v->value());
    return std::pair(*item->first.value(), values);
  };

  auto all = *table.range(RangeBounds::all());
  for (const auto& [key, values] : model) {
    auto got = take(all);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, key);
    EXPECT_EQ(got->second, values) << key;
  }
  EXPECT_FALSE(take(all));

  // Key 101 does not exist, so the range opens at 102. Key 106 does exist but is left out: this
  // upper bound is exclusive.
  auto between = *table.range(RangeBounds::between(key_bytes(101), key_bytes(106)));
  EXPECT_EQ(take(between)->first, 102u);
  EXPECT_EQ(take(between)->first, 104u);
  EXPECT_FALSE(take(between));

  auto seeking = *table.range(RangeBounds::from(key_bytes(0)));
  EXPECT_EQ(take(seeking)->first, 0u);
  struct Step {
    uint32_t seek;
    std::optional<uint32_t> lands;
  };
  // Reading an item moves the front past it: once 3002 is read the front stands at 3004, and a
  // seek back to 100 leaves it there. 5998 is an exact hit on the last key, and 6000 lies past the
  // end.
  const Step steps[] = {{7, 8}, {9, 10}, {2999, 3000}, {3001, 3002}, {100, 3004}, {5001, 5002}, {5998, 5998}, {6000, std::nullopt}};
  for (const Step& s : steps) {
    // True means that the seek met no error, not that it found a key: the seek to 6000 passes here
    // too, and the take below comes back empty.
    ASSERT_TRUE(seeking.seek(s.seek));
    auto got = take(seeking);
    ASSERT_EQ(got.has_value(), s.lands.has_value()) << s.seek;
    if (got) {
      EXPECT_EQ(got->first, *s.lands) << s.seek;
      EXPECT_EQ(got->second, model[*s.lands]) << s.seek;
    }
  }
  auto empty = *ReadOnlyMultimapTable<uint32_t, uint64_t>::create(std::nullopt, 0, CacheHint::CommittedOnly, nullptr,
                                                                   db.store.mem);
  auto nothing = *empty.range(RangeBounds::all());
  EXPECT_TRUE(nothing.seek(5));
  EXPECT_FALSE(take(nothing));
}

TEST(MultimapTable, SubtreeChecksumsAreWrittenIntoTheOuterLeafBeforeItsOwn) {
  TableStore db;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto txn = db.begin();
    {
      auto m = txn->open_multimap<uint32_t, uint64_t>("m");
      // Many keys (several outer leaves); some with sub-trees of one and of
      // several pages; each round changes only some of them.
      for (uint32_t k = 0; k < 300; ++k) {
        // A key belongs to one round, so from the second round on the commit also carries
        // sub-trees it did not touch, and the check after the commit covers those as well.
        if (k % 3 != uint32_t(round)) continue;
        // Sets of 900 and 300 are past the inline limit of 255 values; 3 stay inline. Key 50, for
        // example, falls in round 2 and gets 900.
        size_t n = k % 50 == 0 ? 900 : k % 7 == 0 ? 300 : 3;
        for (uint64_t v = 0; v < n; ++v) m.insert(k, v * 31 + uint64_t(round)).value();
      }
    }
    db.commit(std::move(txn));
    ASSERT_TRUE(*db.read_tree().verify_checksums());
  }
  auto record = **db.read_tree().get_table_untyped("m", TableKind::Multimap);
  auto table = *ReadOnlyMultimapTable<uint32_t, uint64_t>::create(
      record.table_root(), record.table_length(), CacheHint::CommittedOnly, nullptr, db.store.mem);
  // Each stored sub-tree header carries its root page's checksum.
  size_t subtrees = 0;
  auto pages = *AllPageNumbersBtreeIter::create(*record.table_root(),
                                                multimap_shape_of<uint32_t, uint64_t>().outer,
                                                db.store.mem, CacheHint::CommittedOnly);
  while (auto number = *pages.next()) {
    auto page = *db.store.mem->get_page(*number, CacheHint::CommittedOnly);
    auto headers = parse_subtree_roots(page.memory(), *number, size_t(4));
    ASSERT_TRUE(headers.has_value());
    for (const BtreeHeader& h : *headers) {
      ++subtrees;
      // The sub-tree keeps the 8-byte values as its keys, with nothing stored beside them, hence
      // the value width 0.
      RawBtree sub{h, size_t(8), size_t(0), page_reader(db.store.mem, CacheHint::CommittedOnly)};
      EXPECT_TRUE(*sub.verify_checksum());
      EXPECT_NE(h.checksum, PENDING_CHECKSUM);
    }
  }
  // Guards against a loop that checked nothing. The keys give 48 sub-trees: 6 multiples of 50 and
  // 43 of 7, with 0 counted in both.
  EXPECT_GT(subtrees, 10u);
  EXPECT_TRUE(*verify_tree_and_subtree_checksums(record.table_root(), size_t(4), size_t(8),
                                                 db.store.mem, CacheHint::CommittedOnly));
  EXPECT_EQ(values_of(table.get(50)).size(), 900u);
}

TEST(MultimapTable, ValueTooLargeBeforeAnythingIsRead) {
  TableStore db;
  auto txn = db.begin();
  auto m = txn->open_multimap<uint64_t, Bytes>("m");
  static const uint8_t byte = 0;
  // Only the length is looked at: the check comes before any read.
  ByteView huge(&byte, kMaxValueLength + 1);
  auto r = m.insert(1, huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::ValueTooLarge);
  EXPECT_EQ(r.error().length(), kMaxValueLength + 1);
  EXPECT_EQ(r.error().to_string(),
            "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  EXPECT_EQ(m.len(), 0u);
  EXPECT_FALSE(m.root().has_value());
}

TEST(MultimapTable, AFailedChangeIsReportedWhenTheHandleEnds) {
  TableStore db;
  auto txn = db.begin();
  {
    auto m = txn->open_multimap<uint32_t, uint64_t>("m");
    auto t = txn->open_table<uint64_t, Bytes>("t");
    db.store.file->fail_set_len = true;
    bool failed = false;
    // Inserts until the file has to grow, which fails; the count merely ends the loop if that does
    // not happen.
    for (uint64_t v = 0; v < 200000 && !failed; ++v) failed = !m.insert(uint32_t(v % 3), v).has_value();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(m.change_failed());
    // Refused from now on, the table stays as the failure left it.
    EXPECT_EQ(m.insert(1, 1).error().kind(), StorageError::Kind::PreviousIo);
    failed = false;
    for (uint64_t k = 0; k < 200000 && !failed; ++k) failed = !t.insert(k, ByteString(500, 1)).has_value();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(t.change_failed());
  }
  // Locals end in reverse order of declaration, so t reports before m.
  EXPECT_EQ(txn->failed_tables, (std::vector<std::string>{"t", "m"}));
  // A failed growth leaves the store needing recovery; only the table tree
  // is closed here.
  txn->close_for_abort();
}

}  // namespace
}  // namespace zelk::testing
