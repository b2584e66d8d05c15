// A game tree replayed from the start position, every move carrying the FEN
// after it, so the analysis board can show any node of any variation
// directly. Its JSON form travels to the page as a game view's "tree".
//
// Resolution is one walk (TreeResolver) over the events of a tree
// (tree.h), handing each move it could play to a ResolvedVisitor: built
// into a ResolvedTree here, or written straight out as the walk goes by a
// caller that must not hold a whole tree (a game view, the PGN export).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/tree.h"
#include "rules/position.h"

namespace core {

struct ResolvedNode;
using ResolvedLine = std::vector<ResolvedNode>;

// One resolved move: SAN written anew ("--" for a null move) and the FEN after it.
struct ResolvedNode {
  std::string san;
  std::string fen;
  std::optional<std::string> comment;
  std::vector<uint8_t> nags;
  std::vector<ResolvedLine> variations;
  bool operator==(const ResolvedNode&) const = default;
};

struct ResolvedTree {
  std::optional<std::string> prelude;
  ResolvedLine root;
  bool operator==(const ResolvedTree&) const = default;
};

// A move as the resolution played it, valid for the call it is handed to.
struct ResolvedMove {
  int ply;    // its half-move in the game: 1 for White's first move
  int depth;  // 0 on the main line, 1 in its variations, ...
  const rules::Chess& before;
  const rules::Chess& after;       // the same position for a null move
  const rules::Move* move;         // null for a null move
  std::span<const uint8_t> nags;
  std::optional<std::string_view> comment;

  // The SAN written anew from the move, "--" for a null move.
  std::string san() const;
};

// Receives a resolved tree in file order: the prelude, then each move
// followed by its variations (each between variation_start and
// variation_end, holding the moves of that line) and then its end_move.
class ResolvedVisitor {
 public:
  virtual ~ResolvedVisitor() = default;
  virtual void prelude(std::string_view text) = 0;
  virtual void move(const ResolvedMove& m) = 0;
  virtual void end_move() = 0;
  virtual void variation_start() = 0;
  virtual void variation_end() = 0;
};

// Replays the events of a tree from the standard start position and hands
// what it could play to `out`. Never fails: a move that is not legal (or
// not a move at all) silently ends its line, which leaves out that node and
// every later node of the line with their variations. A variation of a
// move that was played is handed on even when its first move cannot be
// played (an empty line). Variations nested deeper than kMaxVariationDepth
// are left out. Call finish() after the walk.
class TreeResolver final : public TreeVisitor {
 public:
  // The main line is played from `start`.
  explicit TreeResolver(ResolvedVisitor& out, const rules::Chess& start = rules::Chess());
  TreeResolver(const TreeResolver&) = delete;
  TreeResolver& operator=(const TreeResolver&) = delete;

  void prelude(std::string_view text) override;
  void node(std::string_view san, std::span<const uint8_t> nags, std::optional<std::string_view> comment) override;
  void variation_start() override;
  void variation_end() override;
  // Ends the main line's last move.
  void finish();

 private:
  // A line being resolved: the position its next node is played in, the
  // position before its last node (where that node's variations start),
  // and whether its last node was played and its end_move is still due.
  struct LineState {
    rules::Chess pos;
    rules::Chess before;
    int ply = 1;
    bool dead = false;    // a node could not be played, or the line is not handed on
    bool open = false;
    bool handed = true;   // its variation_start went out
  };

  // Ends the open move of the innermost line, if any.
  void close(LineState& line);

  ResolvedVisitor& out_;
  std::vector<LineState> lines_;
};

// Replays the tree from the standard start position (see TreeResolver).
ResolvedTree resolve_tree(const GameTree& tree);

// Resolves one line played from `start`, as the main line of a tree.
// Variations nested deeper than kMaxVariationDepth below it are left out.
ResolvedLine resolve_line(const Line& line, const rules::Chess& start);

// {"prelude"?, "root"}; nodes {"comment"?, "fen", "nags"?, "san", "variations"?}.
nlohmann::json to_json(const ResolvedTree& tree);
nlohmann::json to_json(const ResolvedNode& node);

}  // namespace core
