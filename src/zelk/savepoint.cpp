/*
 * Converts savepoints to and from their stored record and ties an ephemeral savepoint's
 * registration to its lifetime. One read back from a record is not ephemeral, so its destructor
 * leaves the tracker alone.
 */
#include "zelk/savepoint.h"

#include <utility>

#include "base/le.h"
#include "zelk/transaction_tracker.h"

namespace zelk {

// Clears the source's ephemeral flag, so the registration is given up once, by the new object, and
// not again when the source is destroyed.
Savepoint::Savepoint(Savepoint&& other) noexcept
    : id_(other.id_),
      transaction_id_(other.transaction_id_),
      user_root_(other.user_root_),
      tracker_(std::move(other.tracker_)),
      ephemeral_(std::exchange(other.ephemeral_, false)) {}

Savepoint::~Savepoint() {
  if (ephemeral_ && tracker_) tracker_->deallocate_savepoint(id_, transaction_id_);
}

SerializedSavepoint SerializedSavepoint::from_savepoint(const Savepoint& savepoint) {
  ByteString out(SIZE, 0);
  out[0] = Savepoint::VERSION;
  base::store_le<uint64_t>(out.data() + 1, savepoint.id());
  base::store_le<uint64_t>(out.data() + 9, savepoint.transaction_id());
  // Without a root, byte 17 and the header bytes keep the buffer's zeros.
  if (savepoint.user_root()) {
    out[17] = 1;
    auto header = savepoint.user_root()->to_le_bytes();
    std::copy(header.begin(), header.end(), out.begin() + 18);
  }
  return SerializedSavepoint{std::move(out)};
}

StorageResult<Savepoint> SerializedSavepoint::to_savepoint(
    std::shared_ptr<TransactionTracker> tracker) const {
  // The length is tested first, so the byte reads after it stay inside the record.
  if (bytes.size() != SIZE || bytes[0] != Savepoint::VERSION || bytes[17] > 1)
    return base::fail(StorageError::corrupted("savepoint record of " +
                                              std::to_string(bytes.size()) +
                                              " bytes does not decode"));
  uint64_t id = base::load_le<uint64_t>(bytes.data() + 1);
  uint64_t transaction_id = base::load_le<uint64_t>(bytes.data() + 9);
  std::optional<BtreeHeader> root;
  if (bytes[17] == 1)
    root = BtreeHeader::from_le_bytes(std::span<const uint8_t, 32>(bytes.data() + 18, 32));
  return Savepoint(id, transaction_id, root, std::move(tracker), false);
}

}  // namespace zelk
