#include "core/resolved_tree.h"

#include <nlohmann/json.hpp>

#include "rules/fen.h"
#include "rules/san.h"

namespace core {
namespace {

ResolvedLine resolve(const Line& line, rules::Chess pos, int depth) {
  ResolvedLine out;
  out.reserve(line.size());
  auto resolve_variations = [&](const Node& node, const rules::Chess& before) {
    std::vector<ResolvedLine> vs;
    if (depth >= kMaxVariationDepth) return vs;  // never built; guard the recursion anyway
    vs.reserve(node.variations.size());
    for (const Line& v : node.variations) vs.push_back(resolve(v, before, depth + 1));
    return vs;
  };
  for (const Node& node : line) {
    if (node.san == "--" || node.san == "Z0") {
      // A null move: the same side stays to move, so the next node is read
      // in this very position.
      out.push_back(ResolvedNode{"--", rules::write_fen(pos), node.comment, node.nags,
                                 resolve_variations(node, pos)});
      continue;
    }
    auto san = rules::San::from_str(node.san);
    if (!san) break;
    auto move = san->to_move(pos);
    if (!move) break;
    std::vector<ResolvedLine> variations = resolve_variations(node, pos);
    std::string text = rules::move_to_san(pos, *move);
    // The move came from the legal list (SAN resolution only ever answers
    // with a legal move), so it is played without checking it again.
    pos.play_unchecked(*move);
    out.push_back(ResolvedNode{std::move(text), rules::write_fen(pos), node.comment, node.nags,
                               std::move(variations)});
  }
  return out;
}

nlohmann::json line_json(const ResolvedLine& line) {
  nlohmann::json a = nlohmann::json::array();
  for (const ResolvedNode& n : line) a.push_back(to_json(n));
  return a;
}

}  // namespace

ResolvedLine resolve_line(const Line& line, const rules::Chess& start) { return resolve(line, start, 0); }

ResolvedTree resolve_tree(const GameTree& tree) {
  return ResolvedTree{tree.prelude, resolve(tree.root, rules::Chess(), 0)};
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
