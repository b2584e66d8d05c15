/*
 * Turns a game's tags and movetext events into a ParsedGame in one pass. Main-line moves go
 * straight into a flat list; the first comment, NAG or variation copies that list into a tree, and
 * from then on main-line moves are added to both. Open variations form a stack whose top receives
 * moves and annotations, and closing one hangs it on the last move of the line below. Events must
 * therefore arrive in text order. A tree that ends up without annotations is discarded, so plain
 * games carry none.
 */
#include "pgn/game_reader.h"

#include <string>

#include "base/number.h"

namespace pgn {
namespace {

using core::GameTree;
using core::Line;
using core::Node;

// A line under construction, with a comment that came before its first move.
struct LineBuilder {
  // Moved out when the line closes, into its parent's last node or, for the main line, into the
  // finished tree.
  Line nodes;
  std::optional<std::string> pending_comment;
};

// The tree under construction: a stack of open lines, the main line at the
// bottom. Created only when the first annotation arrives.
struct TreeBuilder {
  std::vector<LineBuilder> lines;
  std::optional<std::string> prelude;
  // Variations opened beyond the depth bound; everything inside them,
  // including their own nested parentheses, is skipped.
  std::size_t skipped = 0;
  // Whether a variation was dropped for its depth: the game then holds
  // less than its text, and counts as cut.
  bool dropped = false;
};

// Comments that fall on the same place are joined with a space: "a" then "b" gives "a b".
void append_comment(std::optional<std::string>& target, std::string&& c) {
  if (!target) {
    target = std::move(c);
  } else {
    target->push_back(' ');
    target->append(c);
  }
}

// The game under construction.
class Movetext {
 public:
  // Keeps a reference to the caller's vector, which must outlive this object.
  explicit Movetext(std::vector<rules::San>& sans) : sans_(sans) {}

  void san(std::string&& text) {
    if (!tree_) {
      push_san(std::move(text));
      return;
    }
    if (tree_->skipped) return;
    LineBuilder& top = tree_->lines.back();
    // A stack of one means the main line is on top, so variation moves never reach the flat list.
    // The text is copied here because the node below takes the original.
    if (tree_->lines.size() == 1) push_san(std::string(text));
    top.nodes.push_back(Node{std::move(text), {}, std::move(top.pending_comment), {}});
    // Moving from an optional leaves it engaged, so without the reset the next move would get a
    // comment too.
    top.pending_comment.reset();
  }

  void nag(uint8_t n) {
    TreeBuilder& t = promote();
    if (t.skipped) return;
    LineBuilder& top = t.lines.back();
    if (!top.nodes.empty()) top.nodes.back().nags.push_back(n);
  }

  // A comment belongs to the move before it. Ahead of any move it becomes the game's prelude on
  // the main line, or waits for the first move in a variation.
  void comment(std::string&& c) {
    TreeBuilder& t = promote();
    if (t.skipped) return;
    LineBuilder& top = t.lines.back();
    if (!top.nodes.empty())
      append_comment(top.nodes.back().comment, std::move(c));
    else if (t.lines.size() == 1)
      append_comment(t.prelude, std::move(c));
    else
      append_comment(top.pending_comment, std::move(c));
  }

  void variation_start() {
    TreeBuilder& t = promote();
    // lines.size() - 1 is the depth of the top line; a new one would be one deeper.
    if (t.skipped || static_cast<int>(t.lines.size()) > core::kMaxVariationDepth) {
      t.dropped = true;
      // Counts open parentheses inside the skipped part, so that variation_end can tell which one
      // closes it. For "(a (b))" opened too deep it goes 1, 2, 1, 0, and moves are taken again
      // after the last.
      ++t.skipped;
      return;
    }
    t.lines.emplace_back();
  }

  void variation_end() {
    if (!tree_) return;
    if (tree_->skipped) {
      --tree_->skipped;
      return;
    }
    // A closing parenthesis without an opening one is ignored, so the main line is never popped
    // and the stack never empties.
    if (tree_->lines.size() == 1) return;
    // The nodes must be moved out before the pop destroys their builder, and the parent is only on
    // top after it.
    Line popped = std::move(tree_->lines.back().nodes);
    tree_->lines.pop_back();
    LineBuilder& top = tree_->lines.back();
    if (!top.nodes.empty()) top.nodes.back().variations.push_back(std::move(popped));
  }

  // True when a variation was left out for its depth.
  bool cut() const { return tree_ && tree_->dropped; }

  // Moves the content out of the builder, so it is called once, after the last event.
  std::optional<GameTree> finish() {
    if (!tree_) return std::nullopt;
    GameTree tree{std::move(tree_->prelude), std::move(tree_->lines.front().nodes)};
    if (!tree.has_annotations()) return std::nullopt;
    return tree;
  }

 private:
  void push_san(std::string&& text) {
    auto s = rules::San::from_string(std::move(text));
    if (s) sans_.push_back(std::move(*s));
  }

  // Creates the tree on first use, from the main-line moves read so far; later calls return the
  // same one. A nullopt tree_ thus means that nothing but moves has been seen.
  TreeBuilder& promote() {
    if (!tree_) {
      tree_.emplace();
      LineBuilder main;
      main.nodes.reserve(sans_.size() + 16);
      for (const rules::San& s : sans_) main.nodes.push_back(Node{s.text(), {}, {}, {}});
      tree_->lines.push_back(std::move(main));
    }
    return *tree_;
  }

  std::vector<rules::San>& sans_;
  std::optional<TreeBuilder> tree_;
};

// Names match exactly, letter case included. A repeated tag overwrites the earlier value and other
// names are dropped.
void apply_tag(core::GameMeta& m, const std::string& name, std::string&& value) {
  if (name == "White") m.white = std::move(value);
  else if (name == "Black") m.black = std::move(value);
  else if (name == "Event") m.event = std::move(value);
  else if (name == "Site") m.site = std::move(value);
  else if (name == "Date") m.date = std::move(value);
  else if (name == "Round") m.round = std::move(value);
  else if (name == "Result") m.result = std::move(value);
  else if (name == "ECO") m.eco = std::move(value);
  else if (name == "Opening") m.opening = std::move(value);
  else if (name == "WhiteElo") m.white_elo = parse_rating(value);
  else if (name == "BlackElo") m.black_elo = parse_rating(value);
}

}  // namespace

// Zero stands for no usable rating, so a missing value and a rating of 0 look the same to callers.
uint16_t parse_rating(std::string_view value) { return base::decimal<uint16_t>(value).value_or(0); }

// Counts capacities rather than lengths, since reserved room takes memory too.
std::size_t held_bytes(const ParsedGame& game) {
  const core::GameMeta& m = game.meta;
  std::size_t bytes = sizeof(ParsedGame) + game.sans.capacity() * sizeof(rules::San);
  for (const std::string* text : {&m.white, &m.black, &m.event, &m.site, &m.date, &m.round, &m.result, &m.eco,
                                  &m.opening}) {
    bytes += text->capacity();
  }
  if (!game.tree) return bytes;
  if (game.tree->prelude) bytes += game.tree->prelude->capacity();
  // Lines in hand rather than recursion: variations nest.
  std::vector<const Line*> lines{&game.tree->root};
  while (!lines.empty()) {
    const Line* line = lines.back();
    lines.pop_back();
    bytes += line->capacity() * sizeof(Node);
    for (const Node& node : *line) {
      // This counts only the Line objects themselves; the nodes inside them are added when each
      // line is taken from the stack.
      bytes += node.san.capacity() + node.nags.capacity() + node.variations.capacity() * sizeof(Line);
      if (node.comment) bytes += node.comment->capacity();
      for (const Line& variation : node.variations) lines.push_back(&variation);
    }
  }
  return bytes;
}

ParsedGame build_parsed_game(std::vector<TagPair> tags, std::vector<MoveEvent> events) {
  ParsedGame game;
  for (TagPair& t : tags) apply_tag(game.meta, t.name, std::move(t.value));
  // An event yields at most one move, so the list never reallocates while it is filled.
  game.sans.reserve(events.size());
  Movetext mt(game.sans);
  for (MoveEvent& e : events) {
    switch (e.kind) {
      case EventKind::SanText: mt.san(std::move(e.text)); break;
      case EventKind::Nag: mt.nag(e.nag); break;
      case EventKind::Comment: mt.comment(std::move(e.text)); break;
      case EventKind::VariationStart: mt.variation_start(); break;
      case EventKind::VariationEnd: mt.variation_end(); break;
    }
  }
  game.cut = mt.cut();
  game.tree = mt.finish();
  return game;
}

ParsedGame build_parsed_game(RawGame&& raw) {
  ParsedGame game = build_parsed_game(std::move(raw.tags), std::move(raw.events));
  // Either cause is enough: a cut made by the tokenizer or a variation dropped while building.
  game.cut = game.cut || raw.cut;
  return game;
}

base::Result<std::optional<ParsedGame>, IoError> GameReader::next_game() {
  auto raw = TRY(tokenizer_.next_game());
  // The end of input is a success holding no game, distinct from the error that TRY passes on.
  if (!raw) return std::optional<ParsedGame>();
  return std::optional<ParsedGame>(build_parsed_game(std::move(*raw)));
}

}  // namespace pgn
