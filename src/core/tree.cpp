#include "core/tree.h"

#include <algorithm>

namespace core {

bool GameTree::has_annotations() const {
  if (prelude) return true;
  return std::any_of(root.begin(), root.end(), [](const Node& n) {
    return n.comment || !n.nags.empty() || !n.variations.empty();
  });
}

bool TreeBudget::take(std::size_t& count, std::size_t bound) {
  if (spent_ || count >= bound) {
    spent_ = true;
    return false;
  }
  ++count;
  return true;
}

int variation_depth(const Line& line) {
  int deepest = 0;
  for (const Node& n : line)
    for (const Line& v : n.variations) deepest = std::max(deepest, 1 + variation_depth(v));
  return deepest;
}

}  // namespace core
