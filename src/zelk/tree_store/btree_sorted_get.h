// Lookups of many keys at once: a list of keys in ascending order is looked
// up in one walk down the tree instead of one descent (or one cursor step)
// per key. Each branch hands every child the run of keys it covers, so a
// page is read once however many keys it answers and a page that covers no
// wanted key is never read. This is the game table's side of a merge join
// with an id list (the explorer reads hundreds of thousands of games in one
// call).
//
// Leaves come straight from the file. When the backend has the file mapped
// into memory they are read in place: no copy and no system call per leaf,
// which were most of a large lookup's cost, and no page of the read cache
// is taken. Otherwise a leaf comes from the read cache, or is read from the
// file with its neighbours: a run of leaves lying close in the file (a
// table loaded in key order lays its leaves out in order) costs one read
// instead of one per 4 KiB page, and the bytes go to a buffer of the walk
// rather than into the read cache, so a long walk does not push the hot
// pages of other readers out; only a cache with room to spare takes them.
// Every page taken from the file is checked before it is used, as on every
// other read path: its layout, and its checksum against its parent's record
// (a leaf taken in place from the mapping once while the store is open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/cached_file.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

// The keys of one lookup and the receiver of its answers.
class SortedKeys {
 public:
  virtual ~SortedKeys() = default;
  virtual size_t size() const = 0;
  // Key i, encoded; the view lives until the next call. Keys must not
  // descend (in the tree's order); a key may repeat.
  virtual ByteView key(size_t i) = 0;
  // The value stored under key i, called for the keys that are present, in
  // the order of the list; the view lives until the call returns. False ends
  // the walk early, a failure ends it with that failure.
  virtual StorageResult<bool> found(size_t i, ByteView value) = 0;
  // The same keys as 32-bit unsigned integers, when the list holds them so
  // (empty otherwise). A tree ordered as such integers is then walked by
  // merging the list with each page's keys instead of searching a page once
  // per key.
  virtual std::span<const uint32_t> u32_keys() const { return {}; }
};

// How uncached leaves are grouped into reads.
struct SortedGetReads {
  // Leaves closer than this are read together, the pages between them
  // included: copying a few unused pages costs less than another system call.
  uint64_t join_gap = uint64_t(16) << 10;
  // The largest joined read (a larger leaf is read alone). Small enough that
  // the leaves are still in the processor's cache when they are decoded.
  uint64_t limit = uint64_t(256) << 10;
  // Whether leaves may be taken in place from a file mapped into memory.
  // Fastest, but every leaf touched stays counted in the process's resident
  // memory (as file pages, shared with the page cache) until the mapping
  // is dropped: a walk over gigabytes of leaves reads them instead.
  bool in_place = true;
};

// Looks up every key of `keys` in the tree under `root` (none: empty). A
// read for the write transaction (CheckWriteBuffer) reads each page the
// usual way, since its pages may differ from the file's; only reads of
// committed pages take the joined reads.
StorageResult<void> btree_get_sorted(TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                     CacheHint hint, const TreeShape& shape, SortedKeys& keys,
                                     SortedGetReads reads = {});

}  // namespace zelk
