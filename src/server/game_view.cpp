#include "server/game_view.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "base/unicode.h"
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

void cut_text(JsonText& out, const ViewCut& cut, bool moves) {
  if (cut.whole()) return out.raw("null");
  if (moves) {
    out.raw("{\"comments\":");
    count_text(out, cut.comments);
    out.raw(",\"header\":");
  } else {
    out.raw("{\"header\":");
  }
  count_text(out, cut.header);
  if (moves) {
    out.raw(",\"moves\":");
    count_text(out, cut.moves);
    out.raw(",\"nags\":");
    count_text(out, cut.nags);
  }
  out.raw(cut.reader ? ",\"reader\":true" : ",\"reader\":false");
  if (moves) {
    out.raw(",\"variations\":");
    count_text(out, cut.variations);
  }
  out.raw("}");
}

// The bytes a text's escaped form takes between its quotes, for each
// character: what nlohmann's dump writes for valid UTF-8.
std::size_t escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
    else if (c < 0x20) n += 6;
    else n += 1;
  }
  return n;
}

// The longest beginning of valid UTF-8 `text`, ending at a whole
// character, whose escaped form takes at most `room` bytes.
std::string_view fitting_start(std::string_view text, std::size_t room) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end;
    base::next_code_point(text, next);
    const std::size_t cost = escaped_size(text.substr(end, next - end));
    if (used + cost > room) break;
    used += cost;
    end = next;
  }
  return text.substr(0, end);
}

// The header as {"belo", "black", "date", "eco", "event", "opening",
// "result", "round", "site", "welo", "white"} within `bound` bytes (see
// kViewHeaderBytes). Counts its texts that are not empty, and those shown
// whole.
ViewCount meta_text(JsonText& out, const GameParts& g, std::size_t bound) {
  const core::GameMeta& m = g.meta;
  constexpr std::size_t kTexts = 9;
  // In the order they are written.
  const std::array<std::string_view, kTexts> texts = {m.black,  m.date,  g.eco,  m.event, g.opening,
                                                      m.result, m.round, m.site, m.white};
  auto write = [&](JsonText& o, const std::array<std::string_view, kTexts>& t) {
    o.raw("{\"belo\":");
    o.number(m.black_elo);
    o.raw(",\"black\":");
    o.text(t[0]);
    o.raw(",\"date\":");
    o.text(t[1]);
    o.raw(",\"eco\":");
    o.text(t[2]);
    o.raw(",\"event\":");
    o.text(t[3]);
    o.raw(",\"opening\":");
    o.text(t[4]);
    o.raw(",\"result\":");
    o.text(t[5]);
    o.raw(",\"round\":");
    o.text(t[6]);
    o.raw(",\"site\":");
    o.text(t[7]);
    o.raw(",\"welo\":");
    o.number(m.white_elo);
    o.raw(",\"white\":");
    o.text(t[8]);
    o.raw("}");
  };
  ViewCount count;
  std::array<std::size_t, kTexts> sizes{};  // between the quotes, escaped
  std::size_t all = 0;
  JsonText scratch(64);
  for (std::size_t i = 0; i < kTexts; ++i) {
    count.held += !texts[i].empty();
    scratch.clear();
    scratch.text(texts[i]);
    sizes[i] = scratch.size() - 2;
    all += sizes[i];
  }
  scratch.clear();
  write(scratch, {});
  const std::size_t fixed = scratch.size();  // the names, the ratings and the quotes
  const std::size_t room = bound > fixed ? bound - fixed : 0;
  if (all <= room) {
    write(out, texts);
    count.shown = count.held;
    return count;
  }

  // Too long: the shorter texts whole, the longer ones an equal share of
  // what is left each.
  std::array<std::size_t, kTexts> order;
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
  std::array<std::string_view, kTexts> shown = texts;
  std::array<std::string, kTexts> decoded;  // a text that is not valid UTF-8, as it is shown
  std::size_t left = room;
  std::size_t k = 0;
  for (; k < kTexts && sizes[order[k]] <= left / (kTexts - k); ++k) left -= sizes[order[k]];
  const std::size_t share = left / (kTexts - k);
  for (std::size_t r = k; r < kTexts; ++r) {
    const std::size_t i = order[r];
    std::string_view text = texts[i];
    if (!base::is_valid_utf8(text)) text = decoded[i] = base::utf8_lossy(text);
    shown[i] = fitting_start(text, share);
  }
  count.shown = 0;
  for (std::size_t r = 0; r < k; ++r) count.shown += !texts[order[r]].empty();
  write(out, shown);
  return count;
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
      : out_(out), plies_(plies), left_(annotation_bytes), cut_(cut), lines_{Line{.shown = true}} {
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
    if (!line.shown && !line.pending) return;
    // The move itself: a main-line move within the main line's bound (paid
    // for beforehand), a variation's while the annotations' budget lasts.
    // Past the main line's bound nothing more is shown.
    if (m.depth == 0 && main_ >= plies_) {
      spent_ = true;
      return;
    }
    if (m.depth > 0 && spent_) {
      line.pending = false;
      return;
    }
    const std::string san = m.san();
    char fen[rules::kFenTextRoom];
    const std::string_view fen_text(fen, rules::write_fen_to(m.after, fen));
    const std::size_t cost = fen_text.size() + san.size() + 20;  // ,{"fen":"","san":""}
    if (line.pending) {
      if (!open_variation(cost)) return;
    } else if (m.depth > 0 && !fits(cost)) {
      return;
    }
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

  // A variation is written together with its first move, when both fit:
  // until then it is pending.
  void variation_start() override {
    ++cut_.variations.held;
    const Line& parent = lines_.back();
    lines_.push_back(Line{.pending = parent.open && !spent_});
  }

  void variation_end() override {
    // A line of which no move could be played is shown as it is, empty.
    if (lines_.back().pending) open_variation(0);
    if (lines_.back().shown) out_.raw("]");
    lines_.pop_back();
  }

  // Closes the tree.
  void finish() {
    open_root();
    out_.raw("]}");
  }

 private:
  // A line of the tree being written: whether it is shown (or, for a
  // variation, still waits for its first move to be shown with it), holds
  // a move written already, has its last move open (its variations may
  // follow) and, if so, whether that move's "variations" is open.
  struct Line {
    bool shown = false;
    bool pending = false;
    bool any = false;
    bool open = false;
    bool variations = false;
  };

  // Writes the opening of the pending variation on top when it fits
  // together with `first` more bytes (its first move); else it is not
  // shown at all.
  bool open_variation(std::size_t first) {
    Line& line = lines_.back();
    Line& parent = lines_[lines_.size() - 2];
    line.pending = false;
    if (!fits((parent.variations ? 3 : 18) + first)) return false;  // ,"variations":[ [ ] ]
    out_.raw(parent.variations ? ",[" : ",\"variations\":[[");
    parent.variations = true;
    line.shown = true;
    ++cut_.variations.shown;
    return true;
  }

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
         nags.held == nags.shown && header.held == header.shown && !reader;
}

core::EncodingResult<std::string> game_view_text(const GameParts& game, const ViewBounds& bounds) {
  JsonText body(1024);
  ViewCut cut;
  cut.reader = game.cut_by_reader;
  body.raw(",\"meta\":");
  const std::size_t meta_start = body.size();
  cut.header = meta_text(body, game, bounds.header);
  const std::size_t meta_bytes = body.size() - meta_start;
  if (!bounds.moves) {
    body.raw(",\"plies\":[],\"tree\":null}");
    JsonText view(64);
    view.raw("{\"cut\":");
    cut_text(view, cut, false);
    std::string text = view.take();
    text += body.view();
    return text;
  }
  body.raw(",\"plies\":");
  const std::size_t plies_start = body.size();
  const ViewCount plies = plies_text(body, game.moves, bounds.plies);
  const std::size_t plies_bytes = body.size() - plies_start;
  body.raw(",\"tree\":");
  if (game.tree) {
    // The header and the main line are paid for first; the tree's main
    // line repeats the plies.
    const std::size_t first = meta_bytes + 2 * plies_bytes;
    const std::size_t annotations = bounds.bytes > first ? bounds.bytes - first : 0;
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

  JsonText view(200);
  view.raw("{\"cut\":");
  cut_text(view, cut, true);
  std::string text = view.take();
  text += body.view();
  return text;
}

}  // namespace server
