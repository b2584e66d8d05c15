// An annotated game as written in PGN: the main line with every move's NAGs,
// comment and variations. A variation of a node is an alternative to that
// node's move, played from the position before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

// Deepest variation nesting we build, store or read back. Every walk over a
// tree recurses once per level, so the bound keeps hostile PGN (a hundred
// thousand nested parentheses) and damaged records from exhausting the stack.
// The main line is level 0, its variations level 1.
inline constexpr int kMaxVariationDepth = 100;

struct Node;
using Line = std::vector<Node>;

// One move of a line with its annotations.
struct Node {
  std::string san;
  std::vector<uint8_t> nags;
  std::optional<std::string> comment;
  std::vector<Line> variations;

  bool operator==(const Node&) const = default;
};

// The whole annotated game: a comment before the first move and the main line.
struct GameTree {
  std::optional<std::string> prelude;
  Line root;

  // True when the prelude is present or some main-line node carries a
  // comment, a NAG or a variation (an empty one counts).
  bool has_annotations() const;

  bool operator==(const GameTree&) const = default;
};

// Deepest variation level present in a line (0 for a line without variations).
int variation_depth(const Line& line);

}  // namespace core
