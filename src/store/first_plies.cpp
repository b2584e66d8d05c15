#include "store/internal/first_plies.h"

#include <algorithm>

namespace store {
namespace {

// Occurrences kept as a list at most: a sixteenth of the game count (half a
// byte per game), and never fewer than this, so a narrow query on a large
// file neither allocates nor scans a per-game array.
constexpr size_t kMinListLimit = size_t{1} << 12;

constexpr uint64_t pack(uint32_t game, uint16_t ply) { return (uint64_t{game} << 16) | ply; }

}  // namespace

FirstPlies::FirstPlies(uint32_t game_count) : game_count_(game_count) {}

void FirstPlies::add(uint64_t occurrence) {
  auto game = static_cast<uint32_t>(occurrence >> 16);
  auto ply = static_cast<uint16_t>(occurrence & 0xFFFF);
  if (is_dense_) return keep_lowest(game, ply);
  uint64_t packed = pack(game, ply);
  if (!list_.empty() && packed < list_.back()) list_sorted_ = false;
  list_.push_back(packed);
  // Without a counter the array would hold nothing: the list stays.
  if (game_count_ > 0 && list_.size() > std::max<size_t>(kMinListLimit, game_count_ / 16)) go_dense();
}

void FirstPlies::go_dense() {
  is_dense_ = true;
  dense_.assign(game_count_, 0);
  for (uint64_t v : list_) keep_lowest(static_cast<uint32_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF));
  list_ = {};
}

void FirstPlies::keep_lowest(uint32_t game, uint16_t ply) {
  if (game < game_count_) {
    uint32_t& slot = dense_[game];
    if (slot == 0 || ply + 1u < slot) slot = ply + 1u;
    return;
  }
  auto [it, added] = outside_.try_emplace(game, ply);
  if (!added) it->second = std::min(it->second, ply);
}

std::vector<Candidate> FirstPlies::take(const GameIdSet* filter) && {
  std::vector<Candidate> out;
  auto keep = [&](uint32_t game, uint16_t ply) {
    if (!filter || filter->contains(game)) out.push_back({game, ply});
  };
  if (!is_dense_) {
    // Sorting the packed values orders by game, then ply: the first of each
    // game is its lowest ply.
    if (!list_sorted_) std::sort(list_.begin(), list_.end());
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i > 0 && (list_[i] >> 16) == (list_[i - 1] >> 16)) continue;
      keep(static_cast<uint32_t>(list_[i] >> 16), static_cast<uint16_t>(list_[i] & 0xFFFF));
    }
    list_ = {};
    return out;
  }
  for (uint32_t game = 0; game < game_count_; ++game) {
    if (dense_[game] != 0) keep(game, static_cast<uint16_t>(dense_[game] - 1));
  }
  dense_ = {};
  std::vector<std::pair<uint32_t, uint16_t>> rest(outside_.begin(), outside_.end());
  std::sort(rest.begin(), rest.end());
  for (auto [game, ply] : rest) keep(game, ply);
  return out;
}

}  // namespace store
