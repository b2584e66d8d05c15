// An annotated game as written in PGN: the main line with every move's NAGs,
// comment and variations. A variation of a node is an alternative to that
// node's move, played from the position before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The events of a tree in file order, as its PGN text holds them: the
// prelude, then every node of the main line, each followed by its
// variations, each variation's nodes with their own variations nested
// inside. Walks over a tree (in memory, or still in its stored bytes) hand
// these to a visitor, so that whoever reads a tree keeps only what it needs
// of it.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // The comment before the first move; comes first, when present.
  virtual void prelude(std::string_view text) = 0;
  // The next node of the line being walked. Views live for the call only.
  virtual void node(std::string_view san, std::span<const uint8_t> nags, std::optional<std::string_view> comment) = 0;
  // A variation of the node before it begins, and ends.
  virtual void variation_start() = 0;
  virtual void variation_end() = 0;
};

// Walks the tree into `visitor`. Variations nested deeper than
// kMaxVariationDepth (never built) are left out.
void walk_tree(const GameTree& tree, TreeVisitor& visitor);
// The same for one line, as the main line of a tree without prelude.
void walk_line(const Line& line, TreeVisitor& visitor);

// Deepest variation level present in a line (0 for a line without variations).
int variation_depth(const Line& line);

}  // namespace core
