// The integrity check of a store file behind `marolin-tool store-check`:
// walks every table tree, table and value sub-tree of the last commit,
// verifies every checksum and the key order, and checks that no page is
// referenced twice. It never writes, neither the file nor anything beside
// it: a file that opening would repair (not closed cleanly, longer than its
// layout, a primary commit slot that fails its checksum) is checked as a
// read-only open finds it, at the commit the repair would start from, with
// that choice made in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/table_definition.h"

namespace zelk {

struct TableReport {
  std::string tree;  // "data" or "system"
  std::string name;
  TableKind kind;
  std::string key_type;
  std::string value_type;
  uint64_t entries = 0;
  // Pages the table reaches (its tree and, for a multimap, value sub-trees)
  // and their bytes.
  uint64_t pages = 0;
  uint64_t page_bytes = 0;
};

struct StoreCheckReport {
  std::vector<TableReport> tables;
  // The first problem found; none when the file is sound.
  std::optional<std::string> problem;
  // What the header shows that opening would repair, one sentence each
  // (e.g. "the file was not closed cleanly"); the file was then checked
  // unrepaired, as a read-only open finds it.
  std::vector<std::string> notes;
  // The file's length, and the bytes of every page any tree reaches (the
  // table trees included): the difference is free or not yet reclaimed.
  uint64_t file_bytes = 0;
  uint64_t reached_bytes = 0;
};

// How far the check is: the stage (e.g. "data pages", "system tables"),
// and the work done of the stage's total (0 when the stage has no measure).
// Called often; the callee decides what to show.
using StoreCheckProgress =
    std::function<void(std::string_view stage, uint64_t done, uint64_t total)>;

// A file without the store's signature gives the problem "not a store file";
// a header that does not read gives its error as the problem.
StoreCheckReport check_store_file(const std::string& path,
                                  const StoreCheckProgress& progress = {});

}  // namespace zelk
