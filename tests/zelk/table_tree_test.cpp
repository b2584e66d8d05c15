// The table tree: lookups and listings, creation on first open, staged roots
// written at commit with final checksums, deletion of tables with all their
// pages, the one-shot system-table operations, and page walks and checksum
// verification over every table.
#include <gtest/gtest.h>

#include <set>

#include "table_fixture.h"
#include "zelk/multimap_pages.h"

namespace zelk::testing {
namespace {

using Names = std::vector<std::string>;

TEST(TableTree, EmptyTreeFindsAndListsNothing) {
  TableStore db;
  TableTree tree = db.read_tree();
  auto found = tree.get_table_untyped("games", TableKind::Normal);
  // A name that is not there is a successful lookup with an empty answer, not an error; the two
  // layers are tested apart for that reason.
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(*tree.list_tables(TableKind::Normal), Names{});
  EXPECT_TRUE(*tree.verify_checksums());
  EXPECT_TRUE(walk_pages(db).empty());
}

TEST(TableTree, CreatesRecordsOnFirstOpenAndListsByKindInByteOrder) {
  TableStore db;
  auto txn = db.begin();
  { auto t = txn->open_table<Text, uint32_t>("alpha"); }
  { auto t = txn->open_table<uint64_t, Bytes>("Zeta"); }
  { auto t = txn->open_multimap<uint32_t, uint64_t>("multi"); }
  { auto t = txn->open_table<Text, uint64_t>("alp"); }
  auto record = txn->tables().get_table_untyped("alpha", TableKind::Normal);
  ASSERT_TRUE(record.has_value() && record->has_value());
  // Opening a table is enough to write its record, with no root and a length of 0, before any key
  // is inserted.
  EXPECT_EQ(**record, (InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 0)));
  db.commit(std::move(txn));

  TableTree tree = db.read_tree();
  // Names sort by their bytes: 'Z' (0x5A) comes before 'a' (0x61), and "alp" comes before "alpha"
  // because it is a prefix of it. The multimap is left out of this list.
  EXPECT_EQ(*tree.list_tables(TableKind::Normal), (Names{"Zeta", "alp", "alpha"}));
  EXPECT_EQ(*tree.list_tables(TableKind::Multimap), (Names{"multi"}));
  // Asking for an existing name under the wrong kind is an error, unlike asking for an absent
  // name, which gives an empty answer.
  auto as_normal = tree.get_table_untyped("multi", TableKind::Normal);
  ASSERT_FALSE(as_normal.has_value());
  EXPECT_EQ(as_normal.error().kind(), TableError::Kind::TableIsMultimap);
  auto typed = tree.get_table<uint64_t, uint32_t>("Zeta", TableKind::Normal);
  ASSERT_FALSE(typed.has_value());
  // The message names the types stored in the record, not the ones the caller asked for.
  EXPECT_EQ(typed.error().to_string(), "Zeta is of type Table<u64, &[u8]>");
  auto ok = tree.get_table<uint64_t, Bytes>("Zeta", TableKind::Normal);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
}

TEST(TableTree, MismatchedOpenWritesAndStagesNothing) {
  TableStore db;
  auto txn = db.begin();
  { auto t = txn->open_multimap<Text, uint32_t>("m"); }
  // Kept to show that both refused opens below leave the tree of records as it was. A call that
  // may create a table has to compare kind and types before it writes anything.
  auto root_before = txn->tables().tree().get_root();
  auto wrong_kind = txn->tables().get_or_create_table<Text, uint32_t>("m", TableKind::Normal);
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().kind(), TableError::Kind::TableIsMultimap);
  auto wrong_types = txn->tables().get_or_create_table<Text, uint64_t>("m", TableKind::Multimap);
  ASSERT_FALSE(wrong_types.has_value());
  EXPECT_EQ(wrong_types.error().kind(), TableError::Kind::TableTypeMismatch);
  EXPECT_EQ(txn->tables().tree().get_root(), root_before);
  db.commit(std::move(txn));
}

TEST(TableTree, SecondOpenSeesTheStagedRootAndCommitWritesRealChecksums) {
  TableStore db;
  auto txn = db.begin();
  {
    auto t = txn->open_table<uint64_t, uint32_t>("numbers");
    for (uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(t.insert(i, uint32_t(i * 3)).has_value());
  }
  {
    // The first handle has closed but nothing is committed, so the length of 2000 and the value
    // 1999 * 3 = 5997 can come only from the staged root.
    auto t = txn->open_table<uint64_t, uint32_t>("numbers");
    EXPECT_EQ(t.len(), 2000u);
    auto v = t.get(1999);
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(*(*v)->value(), 5997u);
  }
  // An empty table staged as (no root, 0, not dirty) is left as created.
  { auto empty = txn->open_table<Text, uint32_t>("empty"); }
  db.commit(std::move(txn));

  TableTree tree = db.read_tree();
  auto record = *tree.get_table<uint64_t, uint32_t>("numbers", TableKind::Normal);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->table_root().has_value());
  EXPECT_EQ(record->table_length(), 2000u);
  // Roots changed in a transaction carry the pending mark in place of a checksum. The commit has
  // to replace it in the stored record, or later verification would have nothing real to compare
  // with.
  EXPECT_NE(record->table_root()->checksum, PENDING_CHECKSUM);
  auto empty = *tree.get_table<Text, uint32_t>("empty", TableKind::Normal);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->table_root().has_value());
  EXPECT_EQ(empty->table_length(), 0u);
  EXPECT_TRUE(*tree.verify_checksums());
}

TEST(TableTree, UnchangedTablesCostNothingAtCommit) {
  TableStore db;
  auto txn = db.begin();
  {
    auto t = txn->open_table<uint64_t, uint32_t>("a");
    ASSERT_TRUE(t.insert(1, 1).has_value());
  }
  db.commit(std::move(txn));
  // Taken after the first commit. The next transaction opens the table without changing it, so the
  // root page, checksum and length must all stay equal.
  auto root = db.data_root;

  txn = db.begin();
  { auto t = txn->open_table<uint64_t, uint32_t>("a"); }  // read only
  db.commit(std::move(txn));
  EXPECT_EQ(db.data_root, root);  // the table tree was not rewritten
}

TEST(TableTree, ManyTablesSplitAndMergeTheTreeOfRecords) {
  TableStore db;
  // The zero-padded number makes byte order the same as number order, which the check on the first
  // name relies on. The tail of 0 to 89 letters gives names of 11 to 100 bytes, so the records
  // differ in size when pages split and merge.
  auto name = [](int i) { return fmt::format("table-{:04}-{}", i, std::string(size_t(i % 90), 'x')); };
  auto txn = db.begin();
  for (int i = 0; i < 400; ++i) { auto t = txn->open_table<Text, uint32_t>(name(i)); }
  db.commit(std::move(txn));
  ASSERT_TRUE(db.data_root.has_value());
  EXPECT_EQ(db.data_root->length, 400u);
  // The first byte of a page tells its kind. A branch at the root proves that the 400 records have
  // outgrown a single leaf, without which the deletions below would not exercise merging.
  EXPECT_EQ(db.store.mem->get_page(db.data_root->root)->memory()[0], BRANCH);
  EXPECT_EQ(db.read_tree().list_tables(TableKind::Normal)->size(), 400u);

  txn = db.begin();
  // Taking out every second record thins the leaves evenly instead of emptying them one after
  // another.
  for (int i = 0; i < 400; i += 2) {
    auto deleted = txn->tables().delete_table(name(i), TableKind::Normal);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
  }
  db.commit(std::move(txn));
  EXPECT_EQ(db.data_root->length, 200u);
  auto names = *db.read_tree().list_tables(TableKind::Normal);
  ASSERT_EQ(names.size(), 200u);
  // Table 0 was deleted with the other even numbers, so number 1 now sorts first.
  EXPECT_EQ(names.front(), name(1));
  EXPECT_TRUE(*db.read_tree().verify_checksums());

  txn = db.begin();
  // The odd numbers are what is left; with the last record gone, the tree of records must lose its
  // root as well.
  for (int i = 1; i < 400; i += 2) ASSERT_TRUE(*txn->tables().delete_table(name(i), TableKind::Normal));
  db.commit(std::move(txn));
  EXPECT_FALSE(db.data_root.has_value());
}

TEST(TableTree, ReplacingARecordReturnsTheOldOne) {
  TableStore db;
  auto txn = db.begin();
  auto& tree = txn->tables().tree();
  auto first = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 0);
  // Differs from the first record in its length alone, so the comparison below can tell which of
  // the two came back.
  auto second = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 42);
  ASSERT_FALSE(tree.insert("t", first)->has_value());
  auto previous = tree.insert("t", second);
  ASSERT_TRUE(previous.has_value() && previous->has_value());
  EXPECT_EQ(*(*previous)->value(), first);
  // Replacing a record under the same name must not count it twice.
  EXPECT_EQ(tree.len(), 1u);
  db.commit(std::move(txn));
}

TEST(TableTree, RecordTreeUpdatesAtTheEdges) {
  TableStore db;
  auto txn = db.begin();
  TableTreeBtreeMut& tree = txn->tables().tree();
  auto record = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 0);
  // Runs the call and requires a panic with exactly this message. A call that returns normally is
  // reported as a failure, so a check that has gone missing cannot pass unnoticed.
  auto expect_panic = [](auto&& f, const std::string& message) {
    try {
      f();
      ADD_FAILURE() << "no panic, expected " << message;
    } catch (const base::Panic& p) {
      EXPECT_EQ(std::string(p.what()), message);
    }
  };
  // An in-place insert overwrites a record that must already exist; on a tree without a root it
  // panics instead of creating one.
  expect_panic([&] { (void)tree.insert_inplace("t", record); }, "Key not found (tree is empty)");
  EXPECT_FALSE(tree.remove("t")->has_value());
  EXPECT_FALSE(tree.get_root().has_value());

  ASSERT_FALSE(tree.insert("t", record)->has_value());
  ASSERT_TRUE(tree.get_root().has_value());
  EXPECT_EQ(tree.get_root()->length, 1u);
  // The checksum stays pending after an insert, as it is worked out at commit and not at each
  // change.
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);

  auto root = tree.get_root();
  EXPECT_FALSE(tree.remove("absent")->has_value());
  // Removing a name that is not there must not rewrite a page, so the root is the same as before.
  EXPECT_EQ(tree.get_root(), root);

  // The longer type name makes the encoded record longer than the stored one. An in-place write
  // has only the old record's bytes to use, so it must refuse.
  auto longer = InternalTableDefinition(TableKind::Normal, std::nullopt, 0, std::nullopt, size_t(4),
                                        TypeName::internal("&str-longer"), TypeName::internal("u32"));
  expect_panic([&] { (void)tree.insert_inplace("t", longer); },
               "assertion failed: value.len() <= old_len");
  // The tree now has a root but not this name, so a different check fires than on the empty tree
  // above.
  expect_panic([&] { (void)tree.insert_inplace("u", record); }, "assertion failed: found");
  // Same kind and types, with just the table length changed from 0 to 9, so the encoding keeps its
  // size and fits over the old record.
  auto same_size = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 9);
  ASSERT_TRUE(tree.insert_inplace("t", same_size).has_value());
  EXPECT_EQ((*(*tree.get("t"))->value()).table_length(), 9u);

  { auto removed = tree.remove("t"); }
  EXPECT_FALSE(tree.get_root().has_value());
  db.commit(std::move(txn));
}

TEST(TableTree, DeletingAbsentOrWrongKindChangesNothing) {
  TableStore db;
  auto txn = db.begin();
  { auto t = txn->open_multimap<Text, uint32_t>("m"); }
  auto absent = txn->tables().delete_table("nope", TableKind::Normal);
  ASSERT_TRUE(absent.has_value());
  // Deleting an absent table succeeds with false, while deleting under the wrong kind below is an
  // error. Neither may touch the multimap, which is still listed after the commit.
  EXPECT_FALSE(*absent);
  auto wrong = txn->tables().delete_table("m", TableKind::Normal);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), TableError::Kind::TableIsMultimap);
  db.commit(std::move(txn));
  EXPECT_EQ(*db.read_tree().list_tables(TableKind::Multimap), (Names{"m"}));
}

// Fills a normal table and a multimap table with a value sub-tree.
void fill(TestTransaction& txn) {
  // A failed ASSERT in this function returns from here and not from the calling test, which then
  // goes on with a partly filled store.
  auto t = txn.open_table<uint64_t, Bytes>("blobs");
  for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(t.insert(i, ByteString(100, uint8_t(i))).has_value());
  auto m = txn.open_multimap<uint32_t, uint64_t>("sets");
  // 1500 values of 8 bytes make 12000 bytes for the single key 7, too much for one page, so its
  // set becomes a sub-tree of several pages.
  for (uint64_t v = 0; v < 1500; ++v) ASSERT_TRUE(m.insert(7, v * 11).has_value());
  // These 50 keys hold one value each, so the outer tree mixes tiny sets with the large one.
  for (uint32_t k = 0; k < 50; ++k) ASSERT_TRUE(m.insert(k + 100, k).has_value());
}

// Lists the pages of one committed table in visiting order. The last entry of a path is the
// visited page itself and the ones before it lead to it; a page visited twice would appear twice,
// which the callers check for.
std::vector<PageNumber> table_pages(TableStore& db, const std::string& name, TableKind kind) {
  auto record = *db.read_tree().get_table_untyped(name, kind);
  std::vector<PageNumber> pages;
  auto r = visit_table_pages(*record, db.store.mem, CacheHint::CommittedOnly,
                             [&](const std::vector<PageNumber>& path) -> StorageResult<void> {
                               pages.push_back(path.back());
                               return {};
                             });
  EXPECT_TRUE(r.has_value());
  return pages;
}

TEST(TableTree, DeletingACommittedTableListsEveryPageOnceInWalkOrder) {
  TableStore db;
  auto txn = db.begin();
  fill(*txn);
  db.commit(std::move(txn));
  for (auto [name, kind] : {std::pair("blobs", TableKind::Normal), std::pair("sets", TableKind::Multimap)}) {
    SCOPED_TRACE(name);
    std::vector<PageNumber> pages = table_pages(db, name, kind);
    ASSERT_GT(pages.size(), 3u);
    // A set drops duplicates, so equal sizes mean that no page was visited twice.
    EXPECT_EQ(std::set<PageNumber>(pages.begin(), pages.end()).size(), pages.size());
    // The table was committed by an earlier transaction, so deleting it puts its pages on the
    // freed list of this one instead of releasing them on the spot.
    txn = db.begin();
    ASSERT_TRUE(*txn->tables().delete_table(name, kind));
    {
      // The table's pages first, in walk order; then what removing its
      // record freed of the table tree itself.
      std::lock_guard lock(txn->freed()->mutex);
      const auto& freed = txn->freed()->pages;
      ASSERT_GE(freed.size(), pages.size());
      EXPECT_TRUE(std::equal(pages.begin(), pages.end(), freed.begin()));
      // What follows the table's pages must not name one of them again, or the same page would be
      // freed twice.
      for (size_t i = pages.size(); i < freed.size(); ++i) {
        EXPECT_EQ(std::count(pages.begin(), pages.end(), freed[i]), 0);
      }
    }
    db.commit(std::move(txn));
  }
  EXPECT_TRUE(db.read_tree().list_tables(TableKind::Normal)->empty());
  EXPECT_TRUE(db.read_tree().list_tables(TableKind::Multimap)->empty());
}

TEST(TableTree, DeletingATableOfThisTransactionFreesItsPagesAtOnce) {
  TableStore db;
  auto txn = db.begin();
  fill(*txn);
  // Copies the tracked pages under the lock, so the sets taken before and after a deletion can be
  // compared although the tracker has moved on.
  auto tracked = [&] {
    std::lock_guard lock(txn->tracker()->mutex);
    const PageNumberSet* set = txn->tracker()->policy.tracked();
    return std::set<PageNumber>(set->begin(), set->end());
  };
  for (auto [name, kind] : {std::pair("sets", TableKind::Multimap), std::pair("blobs", TableKind::Normal)}) {
    SCOPED_TRACE(name);
    auto record = txn->tables().get_table_untyped(name, kind);
    ASSERT_TRUE(record.has_value() && record->has_value());
    std::vector<PageNumber> pages;
    // The pages were written in this transaction and are not committed, so the walk has to look
    // into the write buffer.
    ASSERT_TRUE(visit_table_pages(**record, db.store.mem, CacheHint::CheckWriteBuffer,
                                  [&](const std::vector<PageNumber>& path) -> StorageResult<void> {
                                    pages.push_back(path.back());
                                    return {};
                                  })
                    .has_value());
    ASSERT_GT(pages.size(), 3u);
    std::set<PageNumber> before = tracked();
    // This has to hold beforehand for the later check to mean anything: the table's pages are all
    // known as allocated by this transaction.
    for (PageNumber p : pages) EXPECT_TRUE(before.contains(p));
    ASSERT_TRUE(*txn->tables().delete_table(name, kind));
    std::set<PageNumber> after = tracked();
    // A freed page may have been taken again at once by the table tree's
    // own update (the record's removal).
    std::set<PageNumber> tree_pages;
    // The tree of records has names as keys and encoded records as values, both of variable
    // length, so neither width is given.
    UntypedBtree own{txn->tables().tree().get_root(), std::nullopt, std::nullopt,
                     page_reader(db.store.mem, CacheHint::CheckWriteBuffer)};
    ASSERT_TRUE(own.visit_all_pages([&](const std::vector<PageNumber>& path) -> StorageResult<void> {
                     tree_pages.insert(path.back());
                     return {};
                   }).has_value());
    // A page of the deleted table may still be tracked in one case: when the tree of records has
    // taken it for itself.
    for (PageNumber p : pages) EXPECT_FALSE(after.contains(p) && !tree_pages.contains(p));
    std::lock_guard lock(txn->freed()->mutex);
    // No committed snapshot holds these pages, so nothing waits on the freed list; releasing them
    // was enough.
    EXPECT_TRUE(txn->freed()->pages.empty());
  }
  db.commit(std::move(txn));
  // Both tables were created and deleted in the same transaction, so no record is left and the
  // commit ends without a root.
  EXPECT_FALSE(db.data_root.has_value());
}

TEST(TableTree, WalkVisitsTreeThenTablesWithSubtreesAfterTheirLeaf) {
  TableStore db;
  auto txn = db.begin();
  {
    auto m = txn->open_multimap<uint32_t, uint64_t>("one");
    // 400 values: one sub-tree leaf (above half a page, below a page).
    for (uint64_t v = 0; v < 400; ++v) ASSERT_TRUE(m.insert(1, v).has_value());
  }
  db.commit(std::move(txn));
  std::vector<PageNumber> pages = walk_pages(db);
  auto record = **db.read_tree().get_table_untyped("one", TableKind::Multimap);
  ASSERT_EQ(pages.size(), 3u);  // table tree leaf, outer leaf, sub-tree leaf
  EXPECT_EQ(pages[0], db.data_root->root);
  EXPECT_EQ(pages[1], record.table_root()->root);
  auto page = *db.store.mem->get_page(pages[1], CacheHint::CommittedOnly);
  // The width 4 is that of the uint32_t key, needed to find the entries in the leaf. Key 1 has the
  // single sub-tree, and its root must be the third page visited, right after the leaf that refers
  // to it.
  auto subtrees = *parse_subtree_roots(page.memory(), pages[1], size_t(4));
  ASSERT_EQ(subtrees.size(), 1u);
  EXPECT_EQ(pages[2], subtrees[0].root);
  EXPECT_EQ(subtrees[0].length, 400u);
}

TEST(TableTree, OneShotSystemOperationsWriteRecordsInPlace) {
  TableStore db;
  auto txn = db.begin();
  using Tree = BtreeMut<uint64_t, Bytes>;
  // The callback receives the tables as well as the open tree, so it can run a second operation
  // inside the first. The inner one adds its own record while the outer record is still to be
  // brought up to date, and both must survive.
  auto created = txn->tables().create_table_and_flush_table_root<uint64_t, Bytes>(
      "allocator", [](TableTreeMut& tables, Tree& tree) -> StorageResult<void> {
        for (uint64_t i = 0; i < 50; ++i) TRY(tree.insert(i, ByteString(200, 1)));
        return tables.open_table_and_flush_table_root<uint64_t, Bytes>(
            "freed", [](Tree& inner) -> StorageResult<void> {
              TRY(inner.insert(5, ByteString(3, 2)));
              return {};
            });
      });
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto record = txn->tables().get_table_untyped("allocator", TableKind::Normal);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->table_length(), 50u);
  // Tested before the commit: the operation itself works out the checksums and writes the record,
  // without staging the root for later.
  EXPECT_NE((*record)->table_root()->checksum, PENDING_CHECKSUM);
  db.commit(std::move(txn));

  txn = db.begin();
  // In a new transaction the same call must find the stored table with key 5. Adding key 6 brings
  // the length to 2; a table started afresh would give 1.
  auto again = txn->tables().open_table_and_flush_table_root<uint64_t, Bytes>(
      "freed", [](Tree& inner) -> StorageResult<void> {
        TRY(inner.insert(6, ByteString(3, 2)));
        return {};
      });
  ASSERT_TRUE(again.has_value());
  db.commit(std::move(txn));
  auto freed = **db.read_tree().get_table<uint64_t, Bytes>("freed", TableKind::Normal);
  EXPECT_EQ(freed.table_length(), 2u);
  EXPECT_TRUE(*db.read_tree().verify_checksums());
}

// Damage written where a foreign or broken file would hold it: each read
// that meets it reports Corrupted and nothing crashes.
TEST(TableTree, DamagedRecordsNamesAndCollectionsAreCorrupted) {
  // Compares the text of the error because the calls below return different error types; the
  // common prefix marks corruption in all of them.
  auto corrupted = [](const auto& r) {
    return !r.has_value() && r.error().to_string().starts_with("DB corrupted: ");
  };
  {
    TableStore db;
    auto txn = db.begin();
    ByteString record = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 0).as_bytes();
    record[0] = 2;  // legacy kind
    // The raw tree stores the bytes as given, so the altered record reaches the page without
    // passing through the record type.
    ASSERT_TRUE(txn->tables().tree().raw().insert(as_byte_view("old"), record).has_value());
    EXPECT_TRUE(corrupted(txn->tables().get_or_create_table<Text, uint32_t>("old", TableKind::Normal)));
    EXPECT_TRUE(corrupted(txn->tables().delete_table("old", TableKind::Normal)));
    // Committing the damaged record lets the read side meet it too, in listing and in
    // verification.
    db.commit(std::move(txn));
    EXPECT_TRUE(corrupted(db.read_tree().list_tables(TableKind::Normal)));
    EXPECT_TRUE(corrupted(db.read_tree().verify_checksums()));
  }
  {
    TableStore db;
    auto txn = db.begin();
    ByteString record = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 0).as_bytes();
    // The byte 0xFF cannot occur in UTF-8, so this name is not valid text although its record is
    // sound. Listing and walking both have to decode the names and report it.
    ByteString bad_name = {'o', 0xFF, 'k'};
    ASSERT_TRUE(txn->tables().tree().raw().insert(bad_name, record).has_value());
    db.commit(std::move(txn));
    EXPECT_TRUE(corrupted(db.read_tree().list_tables(TableKind::Normal)));
    auto walked = db.read_tree().visit_all_pages([](const std::vector<PageNumber>&) -> StorageResult<void> { return {}; });
    EXPECT_TRUE(corrupted(walked));
  }
  {
    TableStore db;
    auto txn = db.begin();
    {
      auto m = txn->open_multimap<uint32_t, uint64_t>("m");
      ASSERT_TRUE(m.insert(1, 5).has_value());
    }
    db.commit(std::move(txn));
    auto record = **db.read_tree().get_table_untyped("m", TableKind::Multimap);
    // The first byte is the kind of the collection. The last sample has an acceptable kind and
    // length and is damaged further in, which is why the walks below leave it out.
    for (ByteString collection : {ByteString{2, 0, 0}, ByteString{9}, ByteString{3, 1, 2},
                                  ByteString{1, 1, 0, 9, 0, 1, 2}}) {
      SCOPED_TRACE(int(collection[0]));
      txn = db.begin();
      // Opens the outer tree directly over the committed root, to put the bad bytes in place of
      // key 1's set. It shares the freed list and tracker of the transaction, so its pages belong
      // to that transaction.
      RawBtreeMut outer(record.table_root(), nullptr, db.store.mem, txn->freed(), txn->tracker(),
                        multimap_shape_of<uint32_t, uint64_t>().outer);
      ASSERT_TRUE(outer.insert(Value<uint32_t>::as_bytes(1), collection).has_value());
      auto root = outer.get_root();
      // Staging the root makes the writable handle opened below start from the damaged tree.
      txn->tables().stage_update_table_root("m", root, 1);
      // The damaged pages are not committed, so the read-only handle must be told to look into the
      // write buffer.
      auto ro = *ReadOnlyMultimapTable<uint32_t, uint64_t>::create(
          root, 1, CacheHint::CheckWriteBuffer, nullptr, db.store.mem);
      EXPECT_TRUE(corrupted(ro.get(1)));
      {
        auto m = txn->open_multimap<uint32_t, uint64_t>("m");
        EXPECT_TRUE(corrupted(m.insert(1, 6)));
        EXPECT_TRUE(corrupted(m.remove(1, 5)));
        EXPECT_FALSE(m.change_failed());
      }
      if (collection[0] != 1) {
        // The walks and the finalisation look only at a collection's kind
        // and length.
        UntypedMultiBtree tree{root, size_t(4), size_t(8), db.store.mem};
        EXPECT_TRUE(corrupted(tree.visit_all_pages(
            [](const std::vector<PageNumber>&) -> StorageResult<void> { return {}; })));
        EXPECT_TRUE(corrupted(finalize_tree_and_subtree_checksums(root, size_t(4), size_t(8),
                                                                  db.store.mem)));
      }
      // Aborting drops the damage, so the next sample starts again from the committed table. The
      // root in the record was read once before the loop and would go stale after a commit.
      db.abort(std::move(txn));
    }
  }
}

// After a commit every checksum of every table and sub-tree verifies; one
// flipped used byte in any page fails verification; a flipped byte in a
// page's unused tail does not.
TEST(TableTree, VerificationCatchesEveryUsedByteAndIgnoresTails) {
  TableStore db;
  auto txn = db.begin();
  fill(*txn);
  {
    auto t = txn->open_table<Text, uint32_t>("names");
    for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(t.insert(fmt::format("player {}", i), i).has_value());
  }
  db.commit(std::move(txn));
  // The starting point must verify, or the failures expected below would prove nothing about the
  // flipped bytes.
  ASSERT_TRUE(*db.read_tree().verify_checksums());

  // Every page with the widths of the tree it belongs to.
  struct Owned {
    // A leaf can be measured only with the widths of its own tree, so they are kept beside each
    // page; no value means variable length.
    PageNumber page;
    Width key_width, value_width;
  };
  std::vector<Owned> pages;
  PageReader read = page_reader(db.store.mem, CacheHint::CommittedOnly);
  // Appends the pages of one tree with that tree's widths. It does not follow sub-trees, so those
  // are walked one by one further down.
  auto walk = [&](std::optional<BtreeHeader> root, Width kw, Width vw) {
    UntypedBtree tree{root, kw, vw, read};
    ASSERT_TRUE(tree.visit_all_pages([&](const std::vector<PageNumber>& path) -> StorageResult<void> {
                      pages.push_back({path.back(), kw, vw});
                      return {};
                    }).has_value());
  };
  walk(db.data_root, std::nullopt, std::nullopt);
  TableTree tree = db.read_tree();
  for (const char* name : {"blobs", "names"}) {
    auto record = **tree.get_table_untyped(name, TableKind::Normal);
    walk(record.table_root(), record.fixed_key_size(), record.fixed_value_size());
  }
  auto sets = **tree.get_table_untyped("sets", TableKind::Multimap);
  size_t outer_begin = pages.size();
  walk(sets.table_root(), size_t(4), std::nullopt);
  // Fixed before the loop, because walking the sub-trees appends to the same vector. The loop also
  // goes by index, since an append may move the elements and invalidate iterators.
  size_t outer_end = pages.size();
  for (size_t i = outer_begin; i < outer_end; ++i) {
    auto page = *read(pages[i].page);
    auto subtrees = *parse_subtree_roots(page.memory(), pages[i].page, size_t(4));
    // A sub-tree keeps the values of the multimap as its keys, 8 bytes each, and has nothing on
    // the value side, hence the width 0.
    for (const BtreeHeader& h : subtrees) walk(h, size_t(8), size_t(0));
  }
  // The general walk over the whole store must count the same number of pages, which shows that
  // the list collected tree by tree leaves none out.
  ASSERT_EQ(pages.size(), walk_pages(db).size());

  size_t tails_flipped = 0;
  for (const Owned& owned : pages) {
    SCOPED_TRACE(owned.page.debug_string());
    auto offset = db.file_offset_of(owned.page);
    ASSERT_TRUE(offset.has_value());
    PageImpl page = *read(owned.page);
    ByteView bytes = page.memory();
    size_t used = bytes[0] == LEAF
                      ? LeafAccessor(bytes, owned.key_width, owned.value_width).total_length()
                      : 40;
    // One byte in the middle of the used part (inside a child checksum of
    // a branch).
    size_t inside = bytes[0] == LEAF ? used / 2 : 12;
    db.flip_file_byte(*offset + inside);
    EXPECT_FALSE(*db.read_tree().verify_checksums());
    // Flipping the same byte again restores it, so each page is tested in an otherwise intact
    // file.
    db.flip_file_byte(*offset + inside);
    // A leaf that fills its page has no tail to flip. Otherwise the byte at the used length is the
    // first one outside the checksum, the tightest place to test the boundary.
    if (bytes[0] == LEAF && used < bytes.size()) {
      ++tails_flipped;
      db.flip_file_byte(*offset + used);
      EXPECT_TRUE(*db.read_tree().verify_checksums());
      db.flip_file_byte(*offset + used);
    }
  }
  // Makes sure that the tail check really ran on several leaves and was not skipped throughout.
  EXPECT_GT(tails_flipped, 3u);
  EXPECT_TRUE(*db.read_tree().verify_checksums());
}

}  // namespace
}  // namespace zelk::testing
