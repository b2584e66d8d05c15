// A game tree replayed from the start position, every move carrying the FEN
// after it, so the analysis board can show any node of any variation
// directly. Its JSON form travels to the page as a game view's "tree".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// Replays the tree from the standard start position. Never fails: a move
// that is not legal (or not a move at all) silently ends its line. The
// result is bounded like a tree the PGN reader builds (see TreeBudget): a
// stored tree beyond kMaxTreeVariations or kMaxTreeNodes (one kept by an
// older version, or a downloaded database's) resolves with its main line
// whole and the rest of its annotations left out from the first variation
// or variation move that does not fit.
ResolvedTree resolve_tree(const GameTree& tree);

// Resolves one line played from `start`, as the main line of a tree.
// Variations nested deeper than kMaxVariationDepth below it are left out.
ResolvedLine resolve_line(const Line& line, const rules::Chess& start);

// {"prelude"?, "root"}; nodes {"comment"?, "fen", "nags"?, "san", "variations"?}.
nlohmann::json to_json(const ResolvedTree& tree);
nlohmann::json to_json(const ResolvedNode& node);

}  // namespace core
