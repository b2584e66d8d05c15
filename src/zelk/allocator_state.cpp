/*
 * Saves the page allocators as records of a B-tree and restores them from there. Saving takes two
 * steps, because inserting records may itself allocate pages and so change the state being saved:
 * zero-filled records are reserved first, then overwritten in place. When the second step gives
 * false, the commit empties the table and reserves again. Loading does not compare the transaction
 * id, so that check has to be made separately.
 */
#include "zelk/allocator_state.h"

#include <optional>
#include <span>
#include <vector>

#include "base/le.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

StorageResult<bool> is_valid_allocator_state(const TransactionalMemory& mem,
                                             const AllocatorStateTree& tree) {
  if (!tree.get_root()) return false;
  auto record = TRY(tree.get(AllocatorStateKey::transaction_id()));
  if (!record) return false;
  ByteView bytes = record->bytes();
  // The length is checked first because load_le reads eight bytes. A record of another size means
  // "not valid", while a failed read is passed on as an error.
  if (bytes.size() != 8) return false;
  uint64_t last = TRY(mem.get_last_committed_transaction_id());
  return base::load_le<uint64_t>(bytes.data()) == last;
}

StorageResult<bool> load_allocator_state(TransactionalMemory& mem, const AllocatorStateTree& tree) {
  if (!tree.get_root()) return false;
  const BtreeView& view = tree.view();
  auto iter = TRY(BtreeRangeIter::create(RangeBounds::all(), tree.get_root(), view.mem(),
                                         view.hint(), view.shape()));
  // The entries keep their pages alive while the spans point into them.
  std::vector<EntryGuard> entries;
  std::vector<std::span<const uint8_t>> regions;
  std::optional<std::span<const uint8_t>> tracker;
  while (true) {
    auto entry = TRY(iter.next());
    if (!entry) break;
    auto key = Value<AllocatorStateKey>::from_bytes(entry->key());
    if (!key) return false;
    entries.push_back(std::move(*entry));
    ByteView value = entries.back().value();
    switch (key->kind) {
      case AllocatorStateKey::Kind::RegionEntry:
        // Keys sort by region number, so the records must come as 0, 1, 2...
        if (key->region != regions.size()) return false;
        // Each push raises the number expected next: after regions 0 and 1 the size is 2, so a key
        // for region 3, or a second 1, is refused.
        regions.push_back(value);
        break;
      case AllocatorStateKey::Kind::RegionTrackerEntry:
        tracker = value;
        break;
      case AllocatorStateKey::Kind::TransactionIdEntry:
        break;
      case AllocatorStateKey::Kind::LegacyEntry:
        return false;
    }
  }
  // Nothing has been handed to `mem` up to here, so each earlier return leaves the allocators as
  // they were.
  if (regions.empty() || !tracker) return false;
  return mem.load_allocator_records(regions, *tracker);
}

StorageResult<uint32_t> reserve_allocator_state(TransactionalMemory& mem,
                                                AllocatorStateTreeMut& tree,
                                                uint64_t transaction_id) {
  // The lengths are taken once, before the inserts below; growth those inserts cause shows up only
  // when the state is saved.
  auto lengths = mem.allocator_state_lengths();
  for (uint32_t r = 0; r < lengths.region_count; ++r) {
    ByteString zeros(lengths.region_lengths.at(r), 0);
    TRY(tree.insert(AllocatorStateKey::region_entry(r), ByteView(zeros)));
  }
  ByteString zeros(lengths.tracker_length, 0);
  TRY(tree.insert(AllocatorStateKey::region_tracker(), ByteView(zeros)));
  ByteString id(8);
  base::store_le<uint64_t>(id.data(), transaction_id);
  TRY(tree.insert(AllocatorStateKey::transaction_id(), ByteView(id)));
  return lengths.region_count;
}

StorageResult<bool> try_save_allocator_state(TransactionalMemory& mem, AllocatorStateTreeMut& tree,
                                             uint32_t region_count) {
  return mem.try_save_allocator_state(
      region_count,
      [&](std::optional<uint32_t> region, std::span<const uint8_t> bytes) -> StorageResult<bool> {
        // This tests whether a region is given, not its number, so region 0 still gets a region
        // key.
        AllocatorStateKey key = region ? AllocatorStateKey::region_entry(*region)
                                       : AllocatorStateKey::region_tracker();
        // Only the length leaves the inner block, so the lookup's guard is gone before the same
        // record is overwritten.
        size_t reserved = 0;
        {
          auto stored = TRY(tree.get(key));
          // A reserved record is missing when the layout grew meanwhile.
          if (!stored) return false;
          reserved = stored->bytes().size();
        }
        // A shorter form is accepted: 100 reserved bytes take 96 but not 104.
        if (reserved < bytes.size()) return false;
        TRY_VOID(tree.insert_inplace(key, bytes));
        return true;
      });
}

}  // namespace zelk
