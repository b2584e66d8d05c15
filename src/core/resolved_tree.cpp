#include "core/resolved_tree.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "rules/fen.h"
#include "rules/san.h"

namespace core {
namespace {

// Resolves `line` from `pos`, counting what it outputs against `budget` in
// file order: a main-line move always, a variation move or a variation only
// while the budget lasts. Once it is spent the rest of the annotations
// (variations, comments, NAGs) are left out, as the PGN reader leaves them
// out of a game, so a tree it built within the bounds resolves whole.
ResolvedLine resolve(const Line& line, rules::Chess pos, int depth, TreeBudget& budget) {
  ResolvedLine out;
  out.reserve(line.size());
  const bool main = depth == 0;
  // Takes the node's place in the budget; false when a variation move no longer fits.
  auto take = [&] {
    if (!main) return budget.take_variation_move();
    budget.take_main_move();
    return true;
  };
  auto resolve_variations = [&](const Node& node, const rules::Chess& before) {
    std::vector<ResolvedLine> vs;
    if (depth >= kMaxVariationDepth) return vs;  // never built; guard the recursion anyway
    vs.reserve(std::min(node.variations.size(), kMaxTreeVariations));
    for (const Line& v : node.variations) {
      if (!budget.take_variation()) break;
      vs.push_back(resolve(v, before, depth + 1, budget));
    }
    return vs;
  };
  // The node with its annotations, or bare once the budget is spent.
  auto output = [&](std::string san, const rules::Chess& before, const rules::Chess& after, const Node& node) {
    if (budget.spent()) {
      out.push_back(ResolvedNode{std::move(san), rules::write_fen(after), std::nullopt, {}, {}});
      return;
    }
    std::optional<std::string> comment = node.comment;
    std::vector<uint8_t> nags = node.nags;
    std::vector<ResolvedLine> variations = resolve_variations(node, before);
    out.push_back(ResolvedNode{std::move(san), rules::write_fen(after), std::move(comment), std::move(nags),
                               std::move(variations)});
  };
  for (const Node& node : line) {
    if (node.san == "--" || node.san == "Z0") {
      // A null move: the same side stays to move, so the next node is read
      // in this very position.
      if (!take()) break;
      output("--", pos, pos, node);
      continue;
    }
    auto san = rules::San::from_str(node.san);
    if (!san) break;
    auto move = san->to_move(pos);
    if (!move) break;
    if (!take()) break;
    std::string text = rules::move_to_san(pos, *move);
    const rules::Chess before = pos;
    // The move came from the legal list (SAN resolution only ever answers
    // with a legal move), so it is played without checking it again.
    pos.play_unchecked(*move);
    output(std::move(text), before, pos, node);
  }
  return out;
}

nlohmann::json line_json(const ResolvedLine& line) {
  nlohmann::json a = nlohmann::json::array();
  for (const ResolvedNode& n : line) a.push_back(to_json(n));
  return a;
}

}  // namespace

ResolvedLine resolve_line(const Line& line, const rules::Chess& start) {
  TreeBudget budget;
  return resolve(line, start, 0, budget);
}

ResolvedTree resolve_tree(const GameTree& tree) {
  TreeBudget budget;
  return ResolvedTree{tree.prelude, resolve(tree.root, rules::Chess(), 0, budget)};
}

nlohmann::json to_json(const ResolvedNode& node) {
  nlohmann::json j = nlohmann::json::object();
  j["san"] = node.san;
  j["fen"] = node.fen;
  if (node.comment) j["comment"] = *node.comment;
  if (!node.nags.empty()) j["nags"] = node.nags;
  if (!node.variations.empty()) {
    nlohmann::json vs = nlohmann::json::array();
    for (const ResolvedLine& v : node.variations) vs.push_back(line_json(v));
    j["variations"] = std::move(vs);
  }
  return j;
}

nlohmann::json to_json(const ResolvedTree& tree) {
  nlohmann::json j = nlohmann::json::object();
  if (tree.prelude) j["prelude"] = *tree.prelude;
  j["root"] = line_json(tree.root);
  return j;
}

}  // namespace core
