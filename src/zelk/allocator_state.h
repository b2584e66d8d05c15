// The allocator state saved by a closing commit in the system table
// "allocator_state", so the next open can restore the page allocators at
// once instead of walking every tree. Records: one per region (key: region
// number) with the region's buddy allocator, one with the region tracker,
// and one with the id of the transaction whose commit they describe.
//
// The records come from the file: anything that does not decode, does not
// fit the file's layout or belongs to another commit makes the state "not
// valid", and the open then runs a full repair instead.
#pragma once

#include <cstdint>

#include "zelk/error.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_mut.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

using AllocatorStateTree = Btree<AllocatorStateKey, Bytes>;
using AllocatorStateTreeMut = BtreeMut<AllocatorStateKey, Bytes>;

inline constexpr std::string_view kAllocatorStateTable = "allocator_state";

// True when the transaction-id record exists, is 8 bytes long and names the
// last committed transaction.
StorageResult<bool> is_valid_allocator_state(const TransactionalMemory& mem,
                                             const AllocatorStateTree& tree);

// Restores the allocators from the records. False (nothing changed) when the
// records do not form a valid state: missing, out of order or undecodable
// records, or allocators that do not fit the file's layout.
StorageResult<bool> load_allocator_state(TransactionalMemory& mem, const AllocatorStateTree& tree);

// Inserts zero-filled records as long as the current allocator state's byte
// forms, and the transaction-id record. Gives the region count reserved for.
StorageResult<uint32_t> reserve_allocator_state(TransactionalMemory& mem,
                                                AllocatorStateTreeMut& tree,
                                                uint64_t transaction_id);

// Writes the allocator state into the reserved records in place. False when
// the reservation no longer fits (the file grew a region, or a record grew).
StorageResult<bool> try_save_allocator_state(TransactionalMemory& mem, AllocatorStateTreeMut& tree,
                                             uint32_t region_count);

}  // namespace zelk
