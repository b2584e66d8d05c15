// The import's in-memory position map: Zobrist key -> position id for every
// position of the database. It must hold tens of millions of entries, so it
// is an open-addressing flat table (12 bytes of payload per entry plus a
// control byte), not a node-based map.
#pragma once

#include <cstdint>
#include <optional>

#include <absl/container/flat_hash_map.h>

namespace store {

class PositionMap {
 public:
  explicit PositionMap(size_t expected = 0) { map_.reserve(expected); }

  std::optional<uint32_t> find(uint64_t zobrist) const {
    auto it = map_.find(zobrist);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Adds the key when absent; gives the id the key now has and whether it
  // was added.
  std::pair<uint32_t, bool> insert(uint64_t zobrist, uint32_t id) {
    auto [it, added] = map_.try_emplace(zobrist, id);
    return {it->second, added};
  }
  void erase(uint64_t zobrist) { map_.erase(zobrist); }
  size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<uint64_t, uint32_t> map_;
};

}  // namespace store
