#include "server/game_view.h"

#include <vector>

#include "core/resolved_tree.h"
#include "rules/fen.h"
#include "rules/san.h"
#include "server/json_text.h"

namespace server {
namespace {

// Bytes a number takes in decimal.
std::size_t digits(uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

void count_text(JsonText& out, const ViewCount& c) {
  out.raw("{\"held\":");
  out.number(c.held);
  out.raw(",\"shown\":");
  out.number(c.shown);
  out.raw("}");
}

void cut_text(JsonText& out, const ViewCut& cut) {
  if (cut.whole()) return out.raw("null");
  out.raw("{\"comments\":");
  count_text(out, cut.comments);
  out.raw(",\"moves\":");
  count_text(out, cut.moves);
  out.raw(",\"nags\":");
  count_text(out, cut.nags);
  out.raw(",\"variations\":");
  count_text(out, cut.variations);
  out.raw("}");
}

void meta_text(JsonText& out, const GameParts& g) {
  const core::GameMeta& m = g.meta;
  out.raw("{\"belo\":");
  out.number(m.black_elo);
  out.raw(",\"black\":");
  out.text(m.black);
  out.raw(",\"date\":");
  out.text(m.date);
  out.raw(",\"eco\":");
  out.text(g.eco);
  out.raw(",\"event\":");
  out.text(m.event);
  out.raw(",\"opening\":");
  out.text(g.opening);
  out.raw(",\"result\":");
  out.text(m.result);
  out.raw(",\"round\":");
  out.text(m.round);
  out.raw(",\"site\":");
  out.text(m.site);
  out.raw(",\"welo\":");
  out.number(m.white_elo);
  out.raw(",\"white\":");
  out.text(m.white);
  out.raw("}");
}

// One ply as {"fen","san"}; SAN written anew, like a FEN, is plain ASCII.
void ply_text(JsonText& out, const rules::Chess& after, std::string_view san) {
  char fen[rules::kFenTextRoom];
  const std::size_t n = rules::write_fen_to(after, fen);
  out.raw("{\"fen\":\"");
  out.raw(std::string_view(fen, n));
  out.raw("\",\"san\":\"");
  out.raw(san);
  out.raw("\"}");
}

// "plies": the main line from its move-index bytes, up to `bound` plies;
// the plies past it are only counted.
ViewCount plies_text(JsonText& out, std::span<const uint8_t> moves, std::size_t bound) {
  ViewCount count;
  rules::Chess pos;
  rules::MoveList legal;
  out.raw("[");
  for (uint8_t b : moves) {
    pos.legal_moves(legal);
    if (b >= legal.size()) break;
    ++count.held;
    if (count.shown < bound) {
      const std::string san = rules::move_to_san(pos, legal[b]);
      pos.play_unchecked(legal[b]);
      if (count.shown) out.raw(",");
      ply_text(out, pos, san);
      ++count.shown;
    } else {
      pos.play_unchecked(legal[b]);
    }
  }
  out.raw("]");
  return count;
}

// "tree": the resolved tree written as the resolution goes, within the
// view's bounds, counting everything it is handed whether shown or not.
class TreeText final : public core::ResolvedVisitor {
 public:
  TreeText(JsonText& out, std::size_t plies, std::size_t annotation_bytes, ViewCut& cut)
      : out_(out), plies_(plies), left_(annotation_bytes), cut_(cut), lines_{Line{true}} {
    out_.raw("{");
  }

  void prelude(std::string_view text) override {
    ++cut_.comments.held;
    scratch_.clear();
    scratch_.text(text);
    if (!fits(scratch_.size() + 11)) return;  // "prelude":...,
    out_.raw("\"prelude\":");
    out_.raw(scratch_.view());
    out_.raw(",");
    ++cut_.comments.shown;
  }

  void move(const core::ResolvedMove& m) override {
    open_root();
    Line& line = lines_.back();
    ++cut_.moves.held;
    cut_.nags.held += m.nags.size();
    cut_.comments.held += m.comment.has_value();
    if (!line.shown) return;
    // The move itself: a main-line move within the main line's bound (paid
    // for beforehand), a variation's while the annotations' budget lasts.
    // Past the main line's bound nothing more is shown.
    if (m.depth == 0 && main_ >= plies_) {
      spent_ = true;
      return;
    }
    if (m.depth > 0 && spent_) return;
    const std::string san = m.san();
    char fen[rules::kFenTextRoom];
    const std::string_view fen_text(fen, rules::write_fen_to(m.after, fen));
    if (m.depth > 0 && !fits(fen_text.size() + san.size() + 20)) return;  // ,{"fen":"","san":""}
    // Then its NAGs and its comment, in the order of the text.
    std::size_t nags = 0;
    while (nags < m.nags.size() && fits(digits(m.nags[nags]) + (nags ? 1 : 10))) ++nags;  // ,"nags":[ ]
    bool comment = false;
    if (m.comment && !spent_) {
      scratch_.clear();
      scratch_.text(*m.comment);
      comment = fits(scratch_.size() + 11);  // "comment":...,
    }

    out_.raw(line.any ? ",{" : "{");
    if (comment) {
      out_.raw("\"comment\":");
      out_.raw(scratch_.view());
      out_.raw(",");
      ++cut_.comments.shown;
    }
    out_.raw("\"fen\":\"");
    out_.raw(fen_text);
    out_.raw("\"");
    if (nags > 0) {
      out_.raw(",\"nags\":[");
      for (std::size_t i = 0; i < nags; ++i) {
        if (i) out_.raw(",");
        out_.number(m.nags[i]);
      }
      out_.raw("]");
    }
    out_.raw(",\"san\":\"");
    out_.raw(san);  // SAN written anew, like a FEN, is plain ASCII
    out_.raw("\"");
    line.any = line.open = true;
    line.variations = false;
    ++cut_.moves.shown;
    cut_.nags.shown += nags;
    if (m.depth == 0) ++main_;
  }

  void end_move() override {
    Line& line = lines_.back();
    if (!line.open) return;
    out_.raw(line.variations ? "]}" : "}");
    line.open = false;
  }

  void variation_start() override {
    ++cut_.variations.held;
    Line& parent = lines_.back();
    const bool shown = parent.open && !spent_ && fits(parent.variations ? 3 : 18);  // ,"variations":[ [ ] ]
    if (shown) {
      out_.raw(parent.variations ? ",[" : ",\"variations\":[[");
      parent.variations = true;
      ++cut_.variations.shown;
    }
    lines_.push_back(Line{shown});
  }

  void variation_end() override {
    if (lines_.back().shown) out_.raw("]");
    lines_.pop_back();
  }

  // Closes the tree.
  void finish() {
    open_root();
    out_.raw("]}");
  }

 private:
  // A line of the tree being written: whether it is shown, holds a move
  // written already, has its last move open (its variations may follow)
  // and, if so, whether that move's "variations" is open.
  struct Line {
    bool shown = false;
    bool any = false;
    bool open = false;
    bool variations = false;
  };

  // Takes `cost` bytes of the annotations' budget; the first thing that
  // does not fit spends it, and nothing after it fits.
  bool fits(std::size_t cost) {
    if (spent_ || cost > left_) {
      spent_ = true;
      return false;
    }
    left_ -= cost;
    return true;
  }

  void open_root() {
    if (root_) return;
    out_.raw("\"root\":[");
    root_ = true;
  }

  JsonText& out_;
  JsonText scratch_;  // an escaped comment, measured before it is written
  const std::size_t plies_;
  std::size_t left_;
  ViewCut& cut_;
  std::vector<Line> lines_;
  std::size_t main_ = 0;  // main-line moves shown
  bool spent_ = false;
  bool root_ = false;
};

}  // namespace

bool ViewCut::whole() const {
  return moves.held == moves.shown && variations.held == variations.shown && comments.held == comments.shown &&
         nags.held == nags.shown;
}

core::EncodingResult<std::string> game_view_text(const GameParts& game, const ViewBounds& bounds) {
  JsonText body(1024);
  body.raw(",\"meta\":");
  meta_text(body, game);
  body.raw(",\"plies\":");
  const std::size_t plies_start = body.size();
  const ViewCount plies = plies_text(body, game.moves, bounds.plies);
  const std::size_t plies_bytes = body.size() - plies_start;
  body.raw(",\"tree\":");
  ViewCut cut;
  if (game.tree) {
    // The tree's main line repeats the plies: both are paid for first.
    const std::size_t annotations = bounds.bytes > 2 * plies_bytes ? bounds.bytes - 2 * plies_bytes : 0;
    TreeText tree(body, bounds.plies, annotations, cut);
    core::TreeResolver resolver(tree);
    TRY_VOID(game.tree(resolver));
    resolver.finish();
    tree.finish();
    // A stored main line longer than its tree's (a damaged or foreign file
    // may hold one) still says that its plies were cut.
    if (plies.shown < plies.held && cut.moves.shown == cut.moves.held) cut.moves.held += plies.held - plies.shown;
  } else {
    body.raw("null");
    cut.moves = plies;
  }
  body.raw("}");

  JsonText view(160);
  view.raw("{\"cut\":");
  cut_text(view, cut);
  std::string text = view.take();
  text += body.view();
  return text;
}

}  // namespace server
