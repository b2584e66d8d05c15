// An annotated game as written in PGN: the main line with every move's NAGs,
// comment and variations. A variation of a node is an alternative to that
// node's move, played from the position before it.
#pragma once

#include <cstddef>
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

// How much one game's tree may hold: variations, and moves in all its lines
// together (the main line's included). A deeply annotated master game has a
// few hundred variations and a few thousand moves; without a bound a small
// compressed file could give one game a quarter of a million variations,
// costing gigabytes each time the game is shown. At 5,000 variations of two
// moves a game's view stays under a megabyte.
inline constexpr std::size_t kMaxTreeVariations = 5'000;
inline constexpr std::size_t kMaxTreeNodes = 50'000;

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

// What a tree holds so far, counted against the bounds above as it is built
// or walked in file order. The first variation or variation move that does
// not fit spends the budget: from then on the rest of the game's
// annotations (variations, comments, NAGs) are left out. Main-line moves
// are always taken, whatever the count: they are the game itself.
class TreeBudget {
 public:
  // Counts a main-line move.
  void take_main_move() { ++nodes_; }
  // Counts one more move of a variation; false, spending the budget, when it does not fit.
  bool take_variation_move() { return take(nodes_, kMaxTreeNodes); }
  // Counts one more variation; false, spending the budget, when it does not fit.
  bool take_variation() { return take(variations_, kMaxTreeVariations); }
  // True once something did not fit.
  bool spent() const { return spent_; }

 private:
  // Counts one more against `bound`, unless the budget is spent already.
  bool take(std::size_t& count, std::size_t bound);

  std::size_t variations_ = 0;
  std::size_t nodes_ = 0;
  bool spent_ = false;
};

// Deepest variation level present in a line (0 for a line without variations).
int variation_depth(const Line& line);

}  // namespace core
