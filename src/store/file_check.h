// Public header of store. A store file looked at as bytes, without opening
// it as a game database (and without locking it, so a file another program
// has open can be looked at too): its header and commit slots as text, and
// the integrity check of its trees, checksums and pages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The header of a store file, described line by line.
struct FileDescription {
  // The signature, flags, region layout and both commit slots, one line
  // each, every line ending in "\n"; empty when the file could not be read
  // or is too short for a header.
  std::string text;
  // Why there is no description ("cannot open <path>\n", "<path>: not a
  // store file\n", ...); empty otherwise.
  std::string failure;
  // The file carries the store's signature and a whole header.
  bool store_file = false;
};

// Reads the header of the file at `path`. A file without the signature is
// not a store file, its bytes described as a header all the same.
FileDescription describe_file(const std::string& path);

// One table the check reached.
struct CheckedTable {
  std::string tree;  // "data" or "system"
  std::string name;
  bool multimap = false;
  std::string key_type;
  std::string value_type;
  uint64_t entries = 0;
  uint64_t pages = 0;       // pages the table reaches, value sub-trees included
  uint64_t page_bytes = 0;  // their bytes
};

struct FileCheck {
  std::vector<CheckedTable> tables;
  // The first problem found; none when the file is sound.
  std::optional<std::string> problem;
  // What opening would repair, one sentence each; the file was then
  // checked unrepaired, as a read-only open finds it.
  std::vector<std::string> notes;
  // The file's length and the bytes of every page a tree reaches.
  uint64_t file_bytes = 0;
  uint64_t reached_bytes = 0;
};

// How far the check is: the stage ("data pages", "system tables", ...) and
// the work done of its total (0 when the stage has no measure).
using FileCheckProgress = std::function<void(std::string_view stage, uint64_t done, uint64_t total)>;

// Checks every table tree, table and value sub-tree of the file's last
// commit, every checksum and the key order, and that no page is reached
// twice. Never writes, neither the file nor a copy of it: one that opening
// would repair is checked as a read-only open finds it.
FileCheck check_file(const std::string& path, const FileCheckProgress& progress = {});

}  // namespace store
