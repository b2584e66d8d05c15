#include "core/tree.h"

#include <algorithm>

namespace core {

bool GameTree::has_annotations() const {
  if (prelude) return true;
  return std::any_of(root.begin(), root.end(), [](const Node& n) {
    return n.comment || !n.nags.empty() || !n.variations.empty();
  });
}

bool TreeBudget::take_variation_move() {
  if (spent_ || nodes_ >= kMaxTreeNodes) {
    spent_ = true;
    return false;
  }
  ++nodes_;
  return true;
}

bool TreeBudget::take_variation() {
  if (spent_ || variations_ >= kMaxTreeVariations) {
    spent_ = true;
    return false;
  }
  ++variations_;
  return true;
}

int variation_depth(const Line& line) {
  int deepest = 0;
  for (const Node& n : line)
    for (const Line& v : n.variations) deepest = std::max(deepest, 1 + variation_depth(v));
  return deepest;
}

}  // namespace core
