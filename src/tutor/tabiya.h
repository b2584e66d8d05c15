// Tabiyas: named opening positions kept in TOML files, one opening family
// per built-in file. Positions are matched by their position key, so a
// tabiya is found after any transposition and at any move count. Tabiya
// files are read as generic TOML: every key reaches the page as written.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tutor/embedded.h"

namespace tutor {

// The first four white-space separated fields of a FEN (placement, side to
// move, castling rights, en-passant square) joined by single spaces; fewer
// fields give those there are.
std::string tabiya_pos_key(std::string_view fen);

// The position index over a set of tabiya files: every tabiya whose `fen` is
// a text, with "bestand" (its file's name) and "opening" (its file's
// `opening`, null when absent) added, under its position key. Files that do
// not parse are left out.
//
// Thread contract: the index is built on the first match, once; concurrent
// first callers wait for that build, and every later match reads it without
// taking a lock. The files must outlive the index.
class TabiyaIndex {
 public:
  explicit TabiyaIndex(std::span<const EmbeddedFile> files);
  ~TabiyaIndex();
  TabiyaIndex(const TabiyaIndex&) = delete;
  TabiyaIndex& operator=(const TabiyaIndex&) = delete;

  // Copies of the entries at the position, in file order then tabiya order.
  std::vector<nlohmann::json> match(std::string_view fen) const;

 private:
  struct Map;
  std::span<const EmbeddedFile> files_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<const Map> map_;
};

// match() on the index of the built-in tabiya files.
std::vector<nlohmann::json> tabiya_match(std::string_view fen);

// Every file that parses as one object: its top-level keys plus "bestand",
// in file order. Parsed anew on every call.
nlohmann::json tabiyas_json(std::span<const EmbeddedFile> files);
nlohmann::json tabiyas_json();

}  // namespace tutor
