#include "core/resolved_tree.h"

#include <nlohmann/json.hpp>

#include "rules/fen.h"
#include "rules/san.h"

namespace core {
namespace {

// Builds the ResolvedTree of a resolution. `lines_` holds the line being
// filled and the lines it nests in; a line's vector is only appended to
// while no line inside it is open, so the pointers stay valid.
class TreeBuilder final : public ResolvedVisitor {
 public:
  explicit TreeBuilder(ResolvedTree& tree) : tree_(tree), lines_{&tree.root} {}

  void prelude(std::string_view text) override { tree_.prelude = std::string(text); }
  void move(const ResolvedMove& m) override {
    lines_.back()->push_back(ResolvedNode{
        m.san(), rules::write_fen(m.after),
        m.comment ? std::optional<std::string>(std::string(*m.comment)) : std::nullopt,
        std::vector<uint8_t>(m.nags.begin(), m.nags.end()), {}});
  }
  void end_move() override {}
  void variation_start() override { lines_.push_back(&lines_.back()->back().variations.emplace_back()); }
  void variation_end() override { lines_.pop_back(); }

 private:
  ResolvedTree& tree_;
  std::vector<ResolvedLine*> lines_;
};

nlohmann::json line_json(const ResolvedLine& line) {
  nlohmann::json a = nlohmann::json::array();
  for (const ResolvedNode& n : line) a.push_back(to_json(n));
  return a;
}

}  // namespace

std::string ResolvedMove::san() const { return move ? rules::move_to_san(before, *move) : std::string("--"); }

TreeResolver::TreeResolver(ResolvedVisitor& out, const rules::Chess& start) : out_(out) {
  lines_.push_back(LineState{start, start});
}

void TreeResolver::prelude(std::string_view text) { out_.prelude(text); }

void TreeResolver::close(LineState& line) {
  if (!line.open) return;
  line.open = false;
  out_.end_move();
}

void TreeResolver::node(std::string_view san, std::span<const uint8_t> nags, std::optional<std::string_view> comment) {
  LineState& line = lines_.back();
  if (line.dead) return;
  close(line);
  const int depth = static_cast<int>(lines_.size()) - 1;
  if (san == "--" || san == "Z0") {
    // A null move: the same side stays to move, so the next node is read
    // in this very position.
    line.before = line.pos;
    out_.move(ResolvedMove{line.ply++, depth, line.pos, line.pos, nullptr, nags, comment});
    line.open = true;
    return;
  }
  std::optional<rules::Move> move;
  if (auto parsed = rules::San::from_str(san)) {
    if (auto found = parsed->to_move(line.pos)) move = *found;
  }
  if (!move) {
    line.dead = true;
    return;
  }
  line.before = line.pos;
  // The move came from the legal list (SAN resolution only ever answers
  // with a legal move), so it is played without checking it again.
  line.pos.play_unchecked(*move);
  out_.move(ResolvedMove{line.ply++, depth, line.before, line.pos, &*move, nags, comment});
  line.open = true;
}

void TreeResolver::variation_start() {
  const LineState& parent = lines_.back();
  // A variation of a node that was not played, or one nested beyond the
  // bound, is walked past without a word.
  if (!parent.open || static_cast<int>(lines_.size()) > kMaxVariationDepth) {
    lines_.push_back(LineState{parent.pos, parent.pos, parent.ply, true, false, false});
    return;
  }
  // The variation is an alternative to the parent's last move: it starts
  // from the position before it, at its ply.
  LineState line{parent.before, parent.before, parent.ply - 1};
  out_.variation_start();
  lines_.push_back(std::move(line));
}

void TreeResolver::variation_end() {
  LineState& line = lines_.back();
  close(line);
  if (line.handed) out_.variation_end();
  lines_.pop_back();
}

void TreeResolver::finish() { close(lines_.front()); }

ResolvedTree resolve_tree(const GameTree& tree) {
  ResolvedTree out;
  TreeBuilder builder(out);
  TreeResolver resolver(builder);
  walk_tree(tree, resolver);
  resolver.finish();
  return out;
}

ResolvedLine resolve_line(const Line& line, const rules::Chess& start) {
  ResolvedTree out;
  TreeBuilder builder(out);
  TreeResolver resolver(builder, start);
  walk_line(line, resolver);
  resolver.finish();
  return std::move(out.root);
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
