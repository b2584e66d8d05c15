#include "pgn/writer.h"

#include <string_view>

namespace pgn {
namespace {

constexpr std::size_t kLineWidth = 79;

void tag(std::string& out, std::string_view name, std::string_view value) {
  out += '[';
  out += name;
  out += " \"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"]\n";
}

std::string_view result_of(std::string_view result) {
  if (result == "1-0" || result == "0-1" || result == "1/2-1/2") return result;
  return "*";
}

// Movetext tokens joined by blanks and broken into lines before the width.
// A token glued to its neighbour ("(" before a move, ")" after one) takes
// no blank.
class Movetext {
 public:
  explicit Movetext(std::string& out) : out_(out), line_start_(out.size()) {}

  void token(std::string_view text, bool glue_before = false) {
    const bool first = out_.size() == line_start_;
    if (!first && !glue_before && !glue_next_) {
      if (out_.size() - line_start_ + 1 + text.size() > kLineWidth) {
        out_ += '\n';
        line_start_ = out_.size();
      } else {
        out_ += ' ';
      }
    }
    out_ += text;
    glue_next_ = text == "(";
  }

  // A line whose first move is made at `ply` (1 for White's first move).
  void line(const core::ResolvedLine& nodes, int ply, bool number) {
    for (const core::ResolvedNode& node : nodes) {
      const int move = (ply + 1) / 2;
      if (ply % 2 == 1) token(std::to_string(move) + ".");
      else if (number) token(std::to_string(move) + "...");
      token(node.san);
      for (uint8_t nag : node.nags) token("$" + std::to_string(nag));
      number = false;
      if (node.comment) {
        comment(*node.comment);
        number = true;
      }
      for (const core::ResolvedLine& variation : node.variations) {
        token("(");
        line(variation, ply, true);
        token(")", true);
        number = true;
      }
      ++ply;
    }
  }

  void comment(std::string_view text) {
    std::string braced = "{";
    for (char c : text)
      if (c != '{' && c != '}') braced += c;
    braced += '}';
    token(braced);
  }

 private:
  std::string& out_;
  std::size_t line_start_;
  bool glue_next_ = false;
};

}  // namespace

std::string write_game(const core::GameMeta& meta, const core::ResolvedTree& tree) {
  auto or_unknown = [](const std::string& value, std::string_view unknown) {
    return value.empty() ? unknown : std::string_view(value);
  };
  const std::string_view result = result_of(meta.result);
  std::string out;
  tag(out, "Event", or_unknown(meta.event, "?"));
  tag(out, "Site", or_unknown(meta.site, "?"));
  tag(out, "Date", or_unknown(meta.date, "????.??.??"));
  tag(out, "Round", or_unknown(meta.round, "?"));
  tag(out, "White", or_unknown(meta.white, "?"));
  tag(out, "Black", or_unknown(meta.black, "?"));
  tag(out, "Result", result);
  if (meta.white_elo) tag(out, "WhiteElo", std::to_string(meta.white_elo));
  if (meta.black_elo) tag(out, "BlackElo", std::to_string(meta.black_elo));
  if (!meta.eco.empty()) tag(out, "ECO", meta.eco);
  if (!meta.opening.empty()) tag(out, "Opening", meta.opening);
  out += '\n';

  Movetext text(out);
  if (tree.prelude) text.comment(*tree.prelude);
  text.line(tree.root, 1, false);
  text.token(result);
  out += '\n';
  return out;
}

}  // namespace pgn
