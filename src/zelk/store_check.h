// The integrity check of a store file behind `marolin-tool store-check`:
// walks every table tree, table and value sub-tree of the last commit,
// verifies every checksum and the key order, and checks that no page is
// referenced twice. It never changes the file: a file that would need a
// repair on open is checked on a temporary copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  // The file was marked as not closed cleanly and was checked on a copy.
  bool checked_copy = false;
  // The file's length, and the bytes of every page any tree reaches (the
  // table trees included): the difference is free or not yet reclaimed.
  uint64_t file_bytes = 0;
  uint64_t reached_bytes = 0;
};

StoreCheckReport check_store_file(const std::string& path);

}  // namespace zelk
