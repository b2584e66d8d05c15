// Savepoint records. The store's data model keeps savepoints (a pinned
// snapshot of the user tables) in the system table "persistent_savepoints",
// but this program never creates one; a store opened from elsewhere may hold
// them, so the open reads them and registers them with the tracker.
//
// Stored record, 50 bytes little-endian: 0 version (3), 1 u64 savepoint id,
// 9 u64 transaction id, 17 user root present (0/1), 18 the root's 32-byte
// tree header (read only when present).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/types.h"

namespace zelk {

class TransactionTracker;

// A savepoint in memory, bound to its store's tracker. An ephemeral one
// unregisters itself when it ends; a persistent one stays registered.
class Savepoint {
 public:
  static constexpr uint8_t VERSION = 3;

  Savepoint(uint64_t id, uint64_t transaction_id, std::optional<BtreeHeader> user_root,
            std::shared_ptr<TransactionTracker> tracker, bool ephemeral)
      : id_(id),
        transaction_id_(transaction_id),
        user_root_(user_root),
        tracker_(std::move(tracker)),
        ephemeral_(ephemeral) {}
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  uint8_t version() const { return VERSION; }
  uint64_t id() const { return id_; }
  uint64_t transaction_id() const { return transaction_id_; }
  const std::optional<BtreeHeader>& user_root() const { return user_root_; }
  bool ephemeral() const { return ephemeral_; }

 private:
  uint64_t id_;
  uint64_t transaction_id_;
  std::optional<BtreeHeader> user_root_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool ephemeral_;
};

// The stored form of a savepoint.
struct SerializedSavepoint {
  static constexpr size_t SIZE = 50;
  ByteString bytes;

  static SerializedSavepoint from_savepoint(const Savepoint& savepoint);
  // Corrupted for a record of another length, version or present byte.
  StorageResult<Savepoint> to_savepoint(std::shared_ptr<TransactionTracker> tracker) const;
};

template <>
struct Value<SerializedSavepoint> {
  using Decoded = SerializedSavepoint;
  static constexpr std::optional<size_t> byte_width = std::nullopt;
  static bool valid(ByteView) { return true; }
  static StorageResult<SerializedSavepoint> from_bytes(ByteView b) {
    return SerializedSavepoint{ByteString(b.begin(), b.end())};
  }
  static ByteString as_bytes(const SerializedSavepoint& s) { return s.bytes; }
  static TypeName type_name() { return TypeName::internal("zelk::SerializedSavepoint"); }
};

}  // namespace zelk
