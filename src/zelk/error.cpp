/*
 * Builds the store's error values and turns them into two texts: a message for people and a debug
 * form that names the kind and its fields. A factory sets the kind and the payload fields that
 * kind uses, and the text methods pick what to read by switching on the kind. TableError,
 * TransactionError and DatabaseError can each wrap a StorageError; Error accepts any of the four
 * and removes the wrapping, so a storage failure keeps its own kind there. TransactionError and
 * DatabaseError take their messages from Error, while StorageError and TableError spell out their
 * own, so wording found in both places has to be changed together.
 */
#include "zelk/error.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/unicode.h"

namespace zelk {
namespace {

// An absent width is spelled out instead of being left blank: a width of 8 gives "Some(8)", no
// width gives "None". Both the message and the debug form of a changed type definition use this.
std::string width_text(std::optional<uint64_t> width) {
  return width ? fmt::format("Some({})", *width) : std::string("None");
}

// Works from the code passed in, not from errno, so calls made in between that change errno do not
// affect the text.
std::string os_text(int os_error) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* s = strerror_r(os_error, buf, sizeof buf);
  // The conversion to std::string copies the characters before buf goes out of scope; returning
  // the pointer itself could leave it dangling.
  return s;
}

// Shared by StorageError and Error so that both report the same words. The length is printed as
// passed, in the caller's unit, while the limit is printed in GiB.
std::string value_too_large_text(uint64_t length) {
  return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", length,
                     kMaxValueGiB);
}

// Prints the bare names only; two types that differ just in classification look alike here, and
// the debug form is the one that tells them apart.
std::string type_mismatch_text(const std::string& table, const TypeName& k, const TypeName& v) {
  return fmt::format("{} is of type Table<{}, {}>", table, k.name, v.name);
}

// The width and alignment printed are the ones handed to the factory. With width 8 and alignment 1
// the text ends in "(width=Some(8), alignment=1)".
std::string definition_changed_text(const TypeName& name, uint64_t alignment,
                                    std::optional<uint64_t> width) {
  return fmt::format(
      "Current definition of {} does not match stored definition (width={}, alignment={})",
      name.name, width_text(width), alignment);
}

// Doubled braces are fmt's escape for literal ones, so code 5 gives "Io(Os { code: 5, message: ...
// })". The message goes through debug_quoted, which keeps it distinct from the text around it.
std::string io_debug(int code, const std::string& message) {
  return fmt::format("Io(Os {{ code: {}, message: {} }})", code, base::debug_quoted(message));
}

}  // namespace

// Gives "file:line:column", for example "a.cpp:12:5". It sits outside the unnamed namespace, so
// other source files can link to it.
std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

// ---- StorageError ----

StorageError StorageError::corrupted(std::string message) {
  // Holds the bare detail only. The "DB corrupted: " prefix is added when the message is made, so
  // a caller that passes it too would get it twice.
  StorageError e(Kind::Corrupted);
  e.text_ = std::move(message);
  return e;
}

// Only the length is stored; the sentence around it is put together on demand.
StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e(Kind::ValueTooLarge);
  e.length_ = length;
  return e;
}

// The system's text is looked up here, once, and stored with the code, so later formatting needs
// no further lookup.
StorageError StorageError::io(int os_error) { return io(os_error, os_text(os_error)); }

// Lets the caller replace the system's wording, as begin_write does when it refuses a read-only
// database. The code is kept beside the text, but only the debug form prints it.
StorageError StorageError::io(int os_error, std::string os_message) {
  StorageError e(Kind::Io);
  e.os_error_ = os_error;
  e.text_ = std::move(os_message);
  return e;
}

StorageError StorageError::previous_io() { return StorageError(Kind::PreviousIo); }
StorageError StorageError::database_closed() { return StorageError(Kind::DatabaseClosed); }

// Reduces the location to text at once, so both overloads store the same thing.
StorageError StorageError::lock_poisoned(const std::source_location& where) {
  return lock_poisoned(location_text(where));
}

StorageError StorageError::lock_poisoned(std::string location) {
  StorageError e(Kind::LockPoisoned);
  e.text_ = std::move(location);
  return e;
}

// The switch has no default, which lets a compiler warn when a new kind is left out. The panic
// after it is reached only if kind_ holds a value that matches no case.
std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corrupted: return "DB corrupted: " + text_;
    case Kind::ValueTooLarge: return value_too_large_text(length_);
    case Kind::Io: return "I/O error: " + text_;
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::DatabaseClosed: return "Database has been closed";
    case Kind::LockPoisoned: return "Poisoned internal lock: " + text_;
  }
  base::panic("StorageError: unknown kind");
}

// Corrupted text is quoted because it is free-form, while the lock location is inserted as it
// stands.
std::string StorageError::debug_string() const {
  switch (kind_) {
    case Kind::Corrupted: return "Corrupted(" + base::debug_quoted(text_) + ")";
    case Kind::ValueTooLarge: return fmt::format("ValueTooLarge({})", length_);
    case Kind::Io: return io_debug(os_error_, text_);
    case Kind::PreviousIo: return "PreviousIo";
    case Kind::DatabaseClosed: return "DatabaseClosed";
    case Kind::LockPoisoned: return "LockPoisoned(" + text_ + ")";
  }
  base::panic("StorageError: unknown kind");
}

// ---- TableError ----

TableError::TableError(StorageError e) : kind_(Kind::Storage), storage_(std::move(e)) {}

// The key and value types go into separate slots and are printed in that order; swapping the
// arguments would still compile and would report the types reversed.
TableError TableError::table_type_mismatch(std::string table, TypeName key, TypeName value) {
  TableError e(Kind::TableTypeMismatch);
  e.table_ = std::move(table);
  e.key_ = std::move(key);
  e.value_ = std::move(value);
  return e;
}

TableError TableError::table_is_multimap(std::string table) {
  TableError e(Kind::TableIsMultimap);
  e.table_ = std::move(table);
  return e;
}

TableError TableError::table_is_not_multimap(std::string table) {
  TableError e(Kind::TableIsNotMultimap);
  e.table_ = std::move(table);
  return e;
}

// There is no table name here: the type's name goes into key_, the slot that holds the key type in
// a type mismatch. Both text methods read it back from there.
TableError TableError::type_definition_changed(TypeName name, uint64_t alignment,
                                               std::optional<uint64_t> width) {
  TableError e(Kind::TypeDefinitionChanged);
  e.key_ = std::move(name);
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}

TableError TableError::table_does_not_exist(std::string table) {
  TableError e(Kind::TableDoesNotExist);
  e.table_ = std::move(table);
  return e;
}

TableError TableError::table_exists(std::string table) {
  TableError e(Kind::TableExists);
  e.table_ = std::move(table);
  return e;
}

// The location arrives already formatted and is printed unchanged in both texts.
TableError TableError::table_already_open(std::string table, std::string location) {
  TableError e(Kind::TableAlreadyOpen);
  e.table_ = std::move(table);
  e.location_ = std::move(location);
  return e;
}

// For callers that can only return a StorageError. A wrapped storage error comes out with its kind
// intact, so an I/O failure is not reported as corruption; any other kind becomes Corrupted. With
// context "open" and a missing table "t", the detail is "open: Table 't' does not exist". It is
// callable only on an rvalue because it moves the payload out.
StorageError TableError::into_storage_error_or_corrupted(std::string_view context) && {
  if (kind_ == Kind::Storage) return std::move(*storage_);
  return StorageError::corrupted(fmt::format("{}: {}", context, to_string()));
}

std::string TableError::to_string() const {
  switch (kind_) {
    case Kind::TableTypeMismatch: return type_mismatch_text(table_, key_, value_);
    case Kind::TableIsMultimap: return table_ + " is a multimap table";
    case Kind::TableIsNotMultimap: return table_ + " is not a multimap table";
    case Kind::TypeDefinitionChanged: return definition_changed_text(key_, alignment_, width_);
    case Kind::TableDoesNotExist: return fmt::format("Table '{}' does not exist", table_);
    case Kind::TableExists: return fmt::format("Table '{}' already exists", table_);
    case Kind::TableAlreadyOpen:
      return fmt::format("Table '{}' already opened at: {}", table_, location_);
    // The wrapped error speaks for itself, with no sign in the message that it came through a
    // table operation; the debug form does show the wrapper.
    case Kind::Storage: return storage_->to_string();
  }
  base::panic("TableError: unknown kind");
}

// Unlike the message, this prints each TypeName in full, classification included.
std::string TableError::debug_string() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", base::debug_quoted(table_),
                         key_.debug_string(), value_.debug_string());
    case Kind::TableIsMultimap: return "TableIsMultimap(" + base::debug_quoted(table_) + ")";
    case Kind::TableIsNotMultimap: return "TableIsNotMultimap(" + base::debug_quoted(table_) + ")";
    case Kind::TypeDefinitionChanged:
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}",
                         key_.debug_string(), alignment_, width_text(width_));
    case Kind::TableDoesNotExist: return "TableDoesNotExist(" + base::debug_quoted(table_) + ")";
    case Kind::TableExists: return "TableExists(" + base::debug_quoted(table_) + ")";
    case Kind::TableAlreadyOpen:
      return fmt::format("TableAlreadyOpen({}, {})", base::debug_quoted(table_), location_);
    case Kind::Storage: return "Storage(" + storage_->debug_string() + ")";
  }
  base::panic("TableError: unknown kind");
}

// ---- TransactionError ----

TransactionError::TransactionError(StorageError e)
    : kind_(Kind::Storage), storage_(std::move(e)) {}

// The error carries the transaction along, so holding the error also holds a share of its
// ownership.
TransactionError TransactionError::read_transaction_still_in_use(
    std::shared_ptr<ReadTransaction> transaction) {
  TransactionError e(Kind::ReadTransactionStillInUse);
  e.transaction_ = std::move(transaction);
  return e;
}

// Precondition: the kind is Storage. The other kind has no storage error to give, so callers check
// the kind before they convert.
StorageError TransactionError::into_storage_error() && {
  MAROLIN_ASSERT(kind_ == Kind::Storage);
  return std::move(*storage_);
}

// Converts a copy to Error and uses its message, which leaves this object unchanged. The debug
// form cannot take the same route, because Error drops the "Storage(...)" wrapper.
std::string TransactionError::to_string() const { return Error(*this).to_string(); }
std::string TransactionError::debug_string() const {
  if (kind_ == Kind::Storage) return "Storage(" + storage_->debug_string() + ")";
  // Storage was handled above, so this is the one remaining kind. The transaction is shown as a
  // fixed word; nothing of its state is printed.
  return "ReadTransactionStillInUse(ReadTransaction)";
}

// ---- DatabaseError ----

DatabaseError::DatabaseError(StorageError e) : kind_(Kind::Storage), storage_(std::move(e)) {}
DatabaseError DatabaseError::database_already_open() {
  return DatabaseError(Kind::DatabaseAlreadyOpen);
}
// Returned by Database::open when the callback sets the aborted flag on its first call, before the
// repair itself starts.
DatabaseError DatabaseError::repair_aborted() { return DatabaseError(Kind::RepairAborted); }
// The version is the one found in the file; the version this build expects is added from
// kFileFormatVersion when the message is made.
DatabaseError DatabaseError::upgrade_required(uint8_t version) {
  DatabaseError e(Kind::UpgradeRequired);
  e.version_ = version;
  return e;
}
DatabaseError DatabaseError::transaction_in_progress() {
  return DatabaseError(Kind::TransactionInProgress);
}

std::string DatabaseError::to_string() const { return Error(*this).to_string(); }
std::string DatabaseError::debug_string() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen: return "DatabaseAlreadyOpen";
    case Kind::RepairAborted: return "RepairAborted";
    // fmt prints a uint8_t as a number, not as a character, so version 1 gives
    // "UpgradeRequired(1)".
    case Kind::UpgradeRequired: return fmt::format("UpgradeRequired({})", version_);
    case Kind::TransactionInProgress: return "TransactionInProgress";
    case Kind::Storage: return "Storage(" + storage_->debug_string() + ")";
  }
  base::panic("DatabaseError: unknown kind");
}

// ---- Error ----

Error::Error(StorageError e) : kind_(Kind::Corrupted) {
  // The kind set in the initializer is only a starting value; each case replaces it with the Error
  // kind of the same name. A new StorageError kind needs a case here, or it would be reported as
  // Corrupted.
  switch (e.kind()) {
    case StorageError::Kind::Corrupted: kind_ = Kind::Corrupted; break;
    case StorageError::Kind::ValueTooLarge: kind_ = Kind::ValueTooLarge; break;
    case StorageError::Kind::Io: kind_ = Kind::Io; break;
    case StorageError::Kind::PreviousIo: kind_ = Kind::PreviousIo; break;
    case StorageError::Kind::DatabaseClosed: kind_ = Kind::DatabaseClosed; break;
    case StorageError::Kind::LockPoisoned: kind_ = Kind::LockPoisoned; break;
  }
  // Copied whatever the kind is. Fields the kind does not use are harmless, since the text methods
  // read only those that belong to it.
  text_ = e.message();
  length_ = e.length();
  os_error_ = e.os_error();
}

Error::Error(TableError e) : kind_(Kind::TableTypeMismatch) {
  switch (e.kind()) {
    // Error has no Storage kind, so the inner error is converted and replaces this whole object.
    // The early return skips the table fields below, which have no meaning for a storage error.
    case TableError::Kind::Storage: *this = Error(std::move(*e.storage_)); return;
    case TableError::Kind::TableTypeMismatch: kind_ = Kind::TableTypeMismatch; break;
    case TableError::Kind::TableIsMultimap: kind_ = Kind::TableIsMultimap; break;
    case TableError::Kind::TableIsNotMultimap: kind_ = Kind::TableIsNotMultimap; break;
    case TableError::Kind::TypeDefinitionChanged: kind_ = Kind::TypeDefinitionChanged; break;
    case TableError::Kind::TableDoesNotExist: kind_ = Kind::TableDoesNotExist; break;
    case TableError::Kind::TableExists: kind_ = Kind::TableExists; break;
    case TableError::Kind::TableAlreadyOpen: kind_ = Kind::TableAlreadyOpen; break;
  }
  // The parameter was taken by value, so moving out of it does not touch an object the caller
  // still holds unless the caller moved it in.
  table_ = std::move(e.table_);
  key_ = std::move(e.key_);
  value_ = std::move(e.value_);
  alignment_ = e.alignment_;
  width_ = e.width_;
  location_ = std::move(e.location_);
}

Error::Error(TransactionError e) : kind_(Kind::ReadTransactionStillInUse) {
  // Storage is unwrapped first, as for table errors; what remains is the kind already set in the
  // initializer.
  if (e.kind() == TransactionError::Kind::Storage) {
    *this = Error(e.storage());
    return;
  }
  // Passed on so that code which sees only the general Error can still reach the transaction that
  // was in use.
  transaction_ = e.read_transaction();
}

Error::Error(DatabaseError e) : kind_(Kind::DatabaseAlreadyOpen) {
  switch (e.kind()) {
    // Returns before the version is copied, because the assignment has already set every field
    // from the inner error.
    case DatabaseError::Kind::Storage: *this = Error(e.storage()); return;
    case DatabaseError::Kind::DatabaseAlreadyOpen: kind_ = Kind::DatabaseAlreadyOpen; break;
    case DatabaseError::Kind::RepairAborted: kind_ = Kind::RepairAborted; break;
    case DatabaseError::Kind::UpgradeRequired: kind_ = Kind::UpgradeRequired; break;
    case DatabaseError::Kind::TransactionInProgress: kind_ = Kind::TransactionInProgress; break;
  }
  version_ = e.version();
}

// Builds only kinds that need no further data. Savepoint and durability kinds have no counterpart
// in the four error classes converted above, so they come in through here.
Error Error::of_kind(Kind kind) {
  switch (kind) {
    case Kind::DatabaseAlreadyOpen:
    case Kind::InvalidSavepoint:
    case Kind::ImmediateDurabilityRequired:
    case Kind::RepairAborted:
    case Kind::PersistentSavepointModified:
    case Kind::PersistentSavepointExists:
    case Kind::EphemeralSavepointExists:
    case Kind::TransactionInProgress:
    case Kind::DatabaseClosed:
    case Kind::PreviousIo:
      return Error(kind);
    // A kind such as Io or TableExists would produce a message with blanks in it, so asking for
    // one is treated as a programming error. A new kind without fields must be added to the list
    // above, or it panics here.
    default:
      base::panic("Error::of_kind: variant has fields");
  }
}

// Also supplies the messages of TransactionError and DatabaseError, so a change of wording here
// shows in theirs too.
std::string Error::to_string() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen: return "Database already open. Cannot acquire lock.";
    case Kind::InvalidSavepoint: return "Savepoint is invalid or cannot be created.";
    case Kind::ImmediateDurabilityRequired:
      return "Operation requires Durability::Immediate for the current transaction.";
    case Kind::RepairAborted: return "Database repair aborted.";
    case Kind::PersistentSavepointModified:
      return "Persistent savepoint modified. Cannot reduce transaction durability";
    case Kind::PersistentSavepointExists:
      return "Persistent savepoint exists. Operation cannot be performed.";
    case Kind::EphemeralSavepointExists:
      return "Ephemeral savepoint exists. Operation cannot be performed.";
    case Kind::TransactionInProgress:
      return "A transaction is still in progress. Operation cannot be performed.";
    case Kind::Corrupted: return "DB corrupted: " + text_;
    case Kind::UpgradeRequired:
      // Expected version first, file version second: the arguments are positional, and swapping
      // them would tell the user the opposite.
      return fmt::format(
          "Manual upgrade required. Expected file format version {}, but file is version {}",
          kFileFormatVersion, version_);
    case Kind::ValueTooLarge: return value_too_large_text(length_);
    case Kind::TableTypeMismatch: return type_mismatch_text(table_, key_, value_);
    case Kind::TableIsMultimap: return table_ + " is a multimap table";
    case Kind::TableIsNotMultimap: return table_ + " is not a multimap table";
    case Kind::TypeDefinitionChanged: return definition_changed_text(key_, alignment_, width_);
    case Kind::TableDoesNotExist: return fmt::format("Table '{}' does not exist", table_);
    case Kind::TableExists: return fmt::format("Table '{}' already exists", table_);
    case Kind::TableAlreadyOpen:
      return fmt::format("Table '{}' already opened at: {}", table_, location_);
    case Kind::Io: return "I/O error: " + text_;
    case Kind::DatabaseClosed: return "Database has been closed";
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::LockPoisoned: return "Poisoned internal lock: " + text_;
    case Kind::ReadTransactionStillInUse: return "Transaction still in use";
  }
  base::panic("Error: unknown kind");
}

// Shows the innermost error without its wrapper: a table error that prints "Storage(PreviousIo)"
// prints just "PreviousIo" once it has become an Error.
std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen: return "DatabaseAlreadyOpen";
    case Kind::InvalidSavepoint: return "InvalidSavepoint";
    case Kind::ImmediateDurabilityRequired: return "ImmediateDurabilityRequired";
    case Kind::RepairAborted: return "RepairAborted";
    case Kind::PersistentSavepointModified: return "PersistentSavepointModified";
    case Kind::PersistentSavepointExists: return "PersistentSavepointExists";
    case Kind::EphemeralSavepointExists: return "EphemeralSavepointExists";
    case Kind::TransactionInProgress: return "TransactionInProgress";
    case Kind::Corrupted: return "Corrupted(" + base::debug_quoted(text_) + ")";
    case Kind::UpgradeRequired: return fmt::format("UpgradeRequired({})", version_);
    case Kind::ValueTooLarge: return fmt::format("ValueTooLarge({})", length_);
    case Kind::TableTypeMismatch:
      return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", base::debug_quoted(table_),
                         key_.debug_string(), value_.debug_string());
    case Kind::TableIsMultimap: return "TableIsMultimap(" + base::debug_quoted(table_) + ")";
    case Kind::TableIsNotMultimap: return "TableIsNotMultimap(" + base::debug_quoted(table_) + ")";
    case Kind::TypeDefinitionChanged:
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}",
                         key_.debug_string(), alignment_, width_text(width_));
    case Kind::TableDoesNotExist: return "TableDoesNotExist(" + base::debug_quoted(table_) + ")";
    case Kind::TableExists: return "TableExists(" + base::debug_quoted(table_) + ")";
    case Kind::TableAlreadyOpen:
      return fmt::format("TableAlreadyOpen({}, {})", base::debug_quoted(table_), location_);
    case Kind::Io: return io_debug(os_error_, text_);
    case Kind::DatabaseClosed: return "DatabaseClosed";
    case Kind::PreviousIo: return "PreviousIo";
    case Kind::LockPoisoned: return "LockPoisoned(" + text_ + ")";
    case Kind::ReadTransactionStillInUse: return "ReadTransactionStillInUse(ReadTransaction)";
  }
  base::panic("Error: unknown kind");
}

// ---- TypeName (its stored form is defined next to the errors it raises) ----

TypeName TypeName::internal(std::string_view name) {
  // Copies the characters, so the view passed in need not outlive the result.
  return TypeName{TypeClassification::Internal, std::string(name)};
}

std::string_view classification_name(TypeClassification c) {
  switch (c) {
    case TypeClassification::Internal: return "Internal";
    case TypeClassification::UserDefined: return "UserDefined";
    case TypeClassification::Internal2: return "Internal2";
  }
  // A value outside the enumerators gets a placeholder name here instead of a panic, so debug text
  // can still be produced for it.
  return "Unknown";
}

// The classification is part of the text, so an internal and a user-defined type of the same name
// can be told apart.
std::string TypeName::debug_string() const {
  return fmt::format("TypeName {{ classification: {}, name: {} }}",
                     classification_name(classification), base::debug_quoted(name));
}

}  // namespace zelk
