/*
 * Walks an in-memory game depth first, handing a visitor each node before its variations, and
 * measures how deep variations nest.
 */
#include "core/tree.h"

#include <algorithm>

namespace core {
namespace {

void walk(const Line& line, int depth, TreeVisitor& visitor) {
  for (const Node& n : line) {
    visitor.node(n.san, n.nags, n.comment ? std::optional<std::string_view>(*n.comment) : std::nullopt);
    // A node at level 100 is still handed out; its variations are skipped whole, so start and end
    // events stay paired.
    if (depth >= kMaxVariationDepth) continue;  // never built; guard the recursion anyway
    for (const Line& v : n.variations) {
      visitor.variation_start();
      walk(v, depth + 1, visitor);
      visitor.variation_end();
    }
  }
}

}  // namespace

bool GameTree::has_annotations() const {
  if (prelude) return true;
  return std::any_of(root.begin(), root.end(), [](const Node& n) {
    return n.comment || !n.nags.empty() || !n.variations.empty();
  });
}

void walk_tree(const GameTree& tree, TreeVisitor& visitor) {
  if (tree.prelude) visitor.prelude(*tree.prelude);
  walk(tree.root, 0, visitor);
}

void walk_line(const Line& line, TreeVisitor& visitor) { walk(line, 0, visitor); }

// A variation inside a variation gives 1 + (1 + 0) = 2; an empty variation still counts as a
// level.
int variation_depth(const Line& line) {
  int deepest = 0;
  for (const Node& n : line)
    for (const Line& v : n.variations) deepest = std::max(deepest, 1 + variation_depth(v));
  return deepest;
}

}  // namespace core
