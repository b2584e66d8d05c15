/*
 * Pins the exact texts, kinds and debug forms of the store's errors, and what is kept when one
 * error type is converted into another. Table, database and transaction errors can each carry a
 * StorageError inside, and all four convert to the general Error, so a storage failure may pass
 * through two wrappers before a caller sees it. The tests build errors with the factory functions
 * and inspect the results, without opening a store.
 */
#include "zelk/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zelk {
namespace {

TEST(StoreErrors, DisplayTexts) {
  // The field is the general Error, so a TableError, StorageError, DatabaseError or
  // TransactionError listed below is converted first, and its text is checked after that
  // conversion.
  struct Case {
    Error error;
    std::string text;
  };
  // Arguments and text don't always share an order: type_definition_changed takes the alignment
  // before the width but prints the width first, so (u32, 1, 8) reads "width=Some(8),
  // alignment=1", and a nullopt width reads "None".
  std::vector<Case> cases = {
      {TableError::table_type_mismatch("games", TypeName::internal("u64"), TypeName::internal("&[u8]")),
       "games is of type Table<u64, &[u8]>"},
      {TableError::type_definition_changed(TypeName::internal("u32"), 1, 8),
       "Current definition of u32 does not match stored definition (width=Some(8), alignment=1)"},
      {TableError::type_definition_changed(TypeName::internal("u32"), 1, std::nullopt),
       "Current definition of u32 does not match stored definition (width=None, alignment=1)"},
      {StorageError::value_too_large(3500000000ull),
       "The value (length=3500000000) being inserted exceeds the maximum of 3GiB"},
      {DatabaseError::upgrade_required(2),
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {DatabaseError::database_already_open(), "Database already open. Cannot acquire lock."},
      {DatabaseError::repair_aborted(), "Database repair aborted."},
      {DatabaseError::transaction_in_progress(),
       "A transaction is still in progress. Operation cannot be performed."},
      {StorageError::corrupted("bad page"), "DB corrupted: bad page"},
      {StorageError::previous_io(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError::database_closed(), "Database has been closed"},
      {StorageError::lock_poisoned("a.cpp:3:7"), "Poisoned internal lock: a.cpp:3:7"},
      {StorageError::io(ENOENT), "I/O error: No such file or directory"},
      {TableError::table_is_multimap("m"), "m is a multimap table"},
      {TableError::table_is_not_multimap("t"), "t is not a multimap table"},
      {TableError::table_does_not_exist("x"), "Table 'x' does not exist"},
      {TableError::table_exists("x"), "Table 'x' already exists"},
      {TableError::table_already_open("x", "f.cpp:1:2"), "Table 'x' already opened at: f.cpp:1:2"},
      {TransactionError::read_transaction_still_in_use(nullptr), "Transaction still in use"},
      {Error::of_kind(Error::Kind::InvalidSavepoint), "Savepoint is invalid or cannot be created."},
      {Error::of_kind(Error::Kind::ImmediateDurabilityRequired),
       "Operation requires Durability::Immediate for the current transaction."},
      {Error::of_kind(Error::Kind::PersistentSavepointModified),
       "Persistent savepoint modified. Cannot reduce transaction durability"},
      {Error::of_kind(Error::Kind::PersistentSavepointExists),
       "Persistent savepoint exists. Operation cannot be performed."},
      {Error::of_kind(Error::Kind::EphemeralSavepointExists),
       "Ephemeral savepoint exists. Operation cannot be performed."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// A wrapped storage error must not be reported as a mere table, database or transaction error:
// callers test for PreviousIo or Corrupted by kind, whichever call it came through. The payload
// has to survive too, which the message "m" and the EIO number check.
TEST(StoreErrors, StorageVariantsKeepTheirNameThroughEveryWrapper) {
  Error via_table = TableError(StorageError::previous_io());
  Error via_db = DatabaseError(StorageError::corrupted("m"));
  Error via_tx = TransactionError(StorageError::database_closed());
  EXPECT_EQ(via_table.kind(), Error::Kind::PreviousIo);
  EXPECT_EQ(via_db.kind(), Error::Kind::Corrupted);
  EXPECT_EQ(via_db.message(), "m");
  EXPECT_EQ(via_tx.kind(), Error::Kind::DatabaseClosed);
  EXPECT_EQ(TableError(StorageError::corrupted("m")).to_string(), "DB corrupted: m");
  EXPECT_EQ(DatabaseError(StorageError::io(EIO)).storage().os_error(), EIO);
  EXPECT_EQ(TransactionError(StorageError::previous_io()).into_storage_error().kind(),
            StorageError::Kind::PreviousIo);
}

// A table error with no storage error inside has no StorageError kind of its own, so it becomes
// Corrupted, with the caller's context, a colon and its display text as the message.
TEST(StoreErrors, IntoStorageErrorOrCorrupted) {
  StorageError e = TableError::table_does_not_exist("x").into_storage_error_or_corrupted(
      "Internal corruption");
  EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(e.message(), "Internal corruption: Table 'x' does not exist");
  EXPECT_EQ(e.to_string(), "DB corrupted: Internal corruption: Table 'x' does not exist");
  // A storage error that was only wrapped is handed back unchanged, and the context text is
  // dropped. Turning it into Corrupted would hide that an I/O failure was the cause.
  StorageError kept =
      TableError(StorageError::previous_io()).into_storage_error_or_corrupted("Unexpected TableError");
  EXPECT_EQ(kept.kind(), StorageError::Kind::PreviousIo);
}

// The debug form names the variant and its fields instead of forming a sentence. For an old file
// it holds just the version found, while the display text also gives the expected one.
TEST(StoreErrors, DiagnosticForms) {
  EXPECT_EQ(Error(TableError::table_type_mismatch("g", TypeName::internal("u64"),
                                                  TypeName::internal("&str")))
                .debug_string(),
            "TableTypeMismatch { table: \"g\", key: TypeName { classification: Internal, name: "
            "\"u64\" }, value: TypeName { classification: Internal, name: \"&str\" } }");
  EXPECT_EQ(Error(DatabaseError::upgrade_required(1)).debug_string(), "UpgradeRequired(1)");
  // The transaction inside prints as a fixed word, so a null one can be formatted without being
  // looked into.
  EXPECT_EQ(TransactionError::read_transaction_still_in_use(nullptr).debug_string(),
            "ReadTransactionStillInUse(ReadTransaction)");
}

}  // namespace
}  // namespace zelk
