// The store's failures as values. Four enumerations belong to a kind of
// operation (storage, tables, transactions, opening the database); the fifth,
// Error, is the umbrella every other one converts into. The display texts
// reach the user, so they are fixed word for word.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "zelk/type_name.h"

namespace zelk {

class ReadTransaction;

// The largest key or value the store accepts, in GiB (shown in messages).
inline constexpr uint64_t kMaxValueGiB = 3;
inline constexpr uint64_t kMaxValueLength = kMaxValueGiB << 30;
// The file format version this code writes (shown in UpgradeRequired).
inline constexpr uint8_t kFileFormatVersion = 3;

// "file:line:column" of a source location, as the lock and table messages
// show it.
std::string location_text(const std::source_location& where);

// Failures of anything that touches the file or the page store.
class StorageError {
 public:
  enum class Kind : uint8_t {
    Corrupted,
    ValueTooLarge,
    Io,
    PreviousIo,
    DatabaseClosed,
    LockPoisoned,
  };

  static StorageError corrupted(std::string message);
  static StorageError value_too_large(uint64_t length);
  // An operating-system failure; the text is the system's own (strerror).
  static StorageError io(int os_error);
  static StorageError io(int os_error, std::string os_message);
  static StorageError previous_io();
  static StorageError database_closed();
  static StorageError lock_poisoned(
      const std::source_location& where = std::source_location::current());
  static StorageError lock_poisoned(std::string location);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Corrupted: the message. Io: the OS text. LockPoisoned: the location.
  const std::string& message() const { return text_; }
  // ValueTooLarge: the length.
  uint64_t length() const { return length_; }
  // Io: the errno value.
  int os_error() const { return os_error_; }

  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  uint64_t length_ = 0;
  int os_error_ = 0;
};

// Failures of opening, creating and deleting tables.
class TableError {
 public:
  enum class Kind : uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Storage,
  };

  TableError(StorageError e);  // NOLINT: converts implicitly, like Storage

  static TableError table_type_mismatch(std::string table, TypeName key, TypeName value);
  static TableError table_is_multimap(std::string table);
  static TableError table_is_not_multimap(std::string table);
  static TableError type_definition_changed(TypeName name, uint64_t alignment,
                                            std::optional<uint64_t> width);
  static TableError table_does_not_exist(std::string table);
  static TableError table_exists(std::string table);
  static TableError table_already_open(std::string table, std::string location);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  const std::string& table() const { return table_; }
  const TypeName& key() const { return key_; }
  const TypeName& value() const { return value_; }
  // TypeDefinitionChanged: the type whose definition differs.
  const TypeName& name() const { return key_; }
  uint64_t alignment() const { return alignment_; }
  std::optional<uint64_t> width() const { return width_; }
  const std::string& location() const { return location_; }
  // Storage: the wrapped storage error.
  const StorageError& storage() const { return *storage_; }

  // A Storage error gives its storage error; any other becomes Corrupted with
  // "<context>: <this error's text>", for places where only a damaged file
  // can raise a table error.
  StorageError into_storage_error_or_corrupted(std::string_view context) &&;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit TableError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string table_;
  TypeName key_;
  TypeName value_;
  uint64_t alignment_ = 0;
  std::optional<uint64_t> width_;
  std::string location_;
  std::optional<StorageError> storage_;
  friend class Error;
};

// Failures of starting a transaction.
class TransactionError {
 public:
  enum class Kind : uint8_t { Storage, ReadTransactionStillInUse };

  TransactionError(StorageError e);  // NOLINT
  static TransactionError read_transaction_still_in_use(
      std::shared_ptr<ReadTransaction> transaction);

  Kind kind() const { return kind_; }
  const StorageError& storage() const { return *storage_; }
  const std::shared_ptr<ReadTransaction>& read_transaction() const { return transaction_; }

  // Only valid on Storage, the only variant where this conversion is used.
  StorageError into_storage_error() &&;

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit TransactionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<StorageError> storage_;
  std::shared_ptr<ReadTransaction> transaction_;
};

// Failures of opening a store.
class DatabaseError {
 public:
  enum class Kind : uint8_t {
    DatabaseAlreadyOpen,
    RepairAborted,
    UpgradeRequired,
    TransactionInProgress,
    Storage,
  };

  DatabaseError(StorageError e);  // NOLINT
  static DatabaseError database_already_open();
  static DatabaseError repair_aborted();
  static DatabaseError upgrade_required(uint8_t version);
  static DatabaseError transaction_in_progress();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  uint8_t version() const { return version_; }
  const StorageError& storage() const { return *storage_; }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit DatabaseError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint8_t version_ = 0;
  std::optional<StorageError> storage_;
};

// The umbrella: every store failure as one value, with the texts users see.
class Error {
 public:
  enum class Kind : uint8_t {
    DatabaseAlreadyOpen,
    InvalidSavepoint,
    ImmediateDurabilityRequired,
    RepairAborted,
    PersistentSavepointModified,
    PersistentSavepointExists,
    EphemeralSavepointExists,
    TransactionInProgress,
    Corrupted,
    UpgradeRequired,
    ValueTooLarge,
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Io,
    DatabaseClosed,
    PreviousIo,
    LockPoisoned,
    ReadTransactionStillInUse,
  };

  Error(StorageError e);      // NOLINT
  Error(TableError e);        // NOLINT
  Error(TransactionError e);  // NOLINT
  Error(DatabaseError e);     // NOLINT
  // The variants without fields (the savepoint and durability ones).
  static Error of_kind(Kind kind);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Corrupted: the message; Io: the OS text; LockPoisoned: the location.
  const std::string& message() const { return text_; }
  const std::string& table() const { return table_; }
  const TypeName& key() const { return key_; }
  const TypeName& value() const { return value_; }
  uint64_t length() const { return length_; }
  int os_error() const { return os_error_; }
  uint8_t version() const { return version_; }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::string table_;
  TypeName key_;
  TypeName value_;
  uint64_t length_ = 0;
  uint64_t alignment_ = 0;
  std::optional<uint64_t> width_;
  std::string location_;
  int os_error_ = 0;
  uint8_t version_ = 0;
  std::shared_ptr<ReadTransaction> transaction_;
};

template <class T>
using StorageResult = base::Result<T, StorageError>;

}  // namespace zelk
