// Read-ahead for the full repair: every page of a set of tables, read from
// the file in file order. The repair's walks visit every reachable page in
// tree order, which is random order in the file; one read and one fresh
// cache buffer per page made the open after a crash some thirty times
// slower than reading the file. Here the tables are loaded a level at a
// time: the pages of a level are sorted by offset and read with few large
// reads into one reused buffer, and each page is checked exactly as the
// walks would check it (checksum against its parent's record, the branch
// layout the page walk relies on, a multimap's value collections).
//
// A table is clean when every one of its pages was read and passed. For a
// clean table the answers of the walks are known without reading again:
// verification holds, and the page walk is the recorded tree replayed in
// the walk's own order (so a visitor sees the very same calls). A table
// that is not clean is left to the walks themselves, page by page through
// the cache, so a damaged file gives exactly the answers and errors it
// always gave. Nothing read here is trusted without its check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zelk/error.h"
#include "zelk/table_definition.h"
#include "zelk/tree_store/checksum.h"

namespace zelk {

class TransactionalMemory;

// An allocator whose resize leaves new elements uninitialised, for arrays
// that are filled by several threads right after: zeroing them first would
// touch, and fault in, every page of a large array on one thread.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// How the pages of a level are grouped into reads.
struct PreloadReads {
  // Pages closer than this are read together, gap included: reading a few
  // unused pages costs less than another system call.
  uint64_t join_gap = uint64_t(32) << 10;
  // The largest joined read (a larger page is read alone).
  uint64_t limit = uint64_t(1) << 20;
};

class PreloadedTables {
 public:
  PreloadedTables() = default;

  // Loads the pages of the tables. Never fails: a page that cannot be read
  // or does not pass leaves its table not clean. (Tests give other `reads`
  // to have many small reads shared among the threads.)
  static PreloadedTables load(TransactionalMemory& mem,
                              const std::vector<InternalTableDefinition>& tables,
                              PreloadReads reads = {});

  // True when every page of the table (value sub-trees included) was loaded
  // and passed; false for a table that was not given to load.
  bool clean(const InternalTableDefinition& table) const;
  // The page walk of a clean table: the same visitor calls, in the same
  // order and with the same paths, as the walk over its pages would make.
  StorageResult<void> visit(const InternalTableDefinition& table, const PageVisitor& visitor) const;

  // Pages loaded and bytes read (tests and benchmarks).
  uint64_t pages_loaded() const { return pages_loaded_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  // A table by what its walks depend on: kind, root header and widths.
  using Key = std::tuple<bool, uint64_t, Checksum, std::optional<size_t>, std::optional<size_t>>;
  static Key key_of(const InternalTableDefinition& table);

  enum class Role : uint8_t { Plain, Outer, Sub };
  // One page reached from a table root. Its children (a branch's pages, or
  // the value sub-tree roots of a multimap leaf) are consecutive nodes.
  struct Node {
    uint64_t page;  // packed page number
    uint32_t first;
    uint16_t count;
    Role role;
    bool branch;
  };
  struct Table {
    std::optional<uint32_t> root;  // node of the root page
    bool clean = true;
  };

  StorageResult<void> replay(uint32_t node, std::vector<PageNumber>& path,
                             const PageVisitor& visitor) const;

  std::vector<Node, UninitializedAllocator<Node>> nodes_;
  std::vector<Table> tables_;
  std::map<Key, uint32_t> index_;
  uint64_t pages_loaded_ = 0;
  uint64_t bytes_read_ = 0;

  friend class PreloadLoader;
};

}  // namespace zelk
