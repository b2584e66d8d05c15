#include "pgn/writer.h"

#include <string_view>

#include "base/unicode.h"

namespace pgn {
namespace {

constexpr std::size_t kLineWidth = 79;

// A tag pair is one line, and a reader takes a line break inside a value
// as the end of the tag: every control character of a value goes out as a
// blank, so that an older file's stored value cannot split the header. A
// C1 character is recognised only as UTF-8 writes it (0xC2 and its second
// byte), so no other byte, valid UTF-8 or not, is touched.
void tag(std::string& out, std::string_view name, std::string_view value) {
  out += '[';
  out += name;
  out += " \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(value[at]); };
    const bool pair = byte(i) == 0xC2 && i + 1 < value.size() && (byte(i + 1) & 0xC0) == 0x80;
    const char32_t c = byte(i) < 0x80 ? byte(i) : pair ? byte(i + 1) : U'\uFFFD';
    if (base::is_control(c)) {
      out += ' ';
      i += pair;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += value[i];
  }
  out += "\"]\n";
}

std::string_view result_of(std::string_view result) {
  if (result == "1-0" || result == "0-1" || result == "1/2-1/2") return result;
  return "*";
}

// A resolved line's nodes into `w`, each followed by its variations.
void write_line(GameWriter& w, const core::ResolvedLine& nodes, int ply) {
  for (const core::ResolvedNode& node : nodes) {
    w.write_move(ply, node.san, node.nags,
                 node.comment ? std::optional<std::string_view>(*node.comment) : std::nullopt);
    for (const core::ResolvedLine& variation : node.variations) {
      w.variation_start();
      write_line(w, variation, ply);
      w.variation_end();
    }
    ++ply;
  }
}

}  // namespace

GameWriter::GameWriter(std::string& out, const core::GameMeta& meta)
    : out_(out), result_(result_of(meta.result)), number_{false} {
  auto or_unknown = [](const std::string& value, std::string_view unknown) {
    return value.empty() ? unknown : std::string_view(value);
  };
  tag(out, "Event", or_unknown(meta.event, "?"));
  tag(out, "Site", or_unknown(meta.site, "?"));
  tag(out, "Date", or_unknown(meta.date, "????.??.??"));
  tag(out, "Round", or_unknown(meta.round, "?"));
  tag(out, "White", or_unknown(meta.white, "?"));
  tag(out, "Black", or_unknown(meta.black, "?"));
  tag(out, "Result", result_);
  if (meta.white_elo) tag(out, "WhiteElo", std::to_string(meta.white_elo));
  if (meta.black_elo) tag(out, "BlackElo", std::to_string(meta.black_elo));
  if (!meta.eco.empty()) tag(out, "ECO", meta.eco);
  if (!meta.opening.empty()) tag(out, "Opening", meta.opening);
  out += '\n';
}

// Movetext tokens are joined by blanks and broken into lines before the
// width. A token glued to its neighbour ("(" before a move, ")" after one)
// takes no blank.
void GameWriter::token(std::string_view text, bool glue_before) {
  if (column_ > 0 && !glue_before && !glue_next_) {
    if (column_ + 1 + text.size() > kLineWidth) {
      out_ += '\n';
      column_ = 0;
    } else {
      out_ += ' ';
      ++column_;
    }
  }
  out_ += text;
  column_ += text.size();
  glue_next_ = text == "(";
}

void GameWriter::comment(std::string_view text) {
  std::string braced = "{";
  for (char c : text)
    if (c != '{' && c != '}') braced += c;
  braced += '}';
  token(braced);
}

void GameWriter::write_move(int ply, std::string_view san, std::span<const uint8_t> nags,
                            std::optional<std::string_view> text) {
  const int move = (ply + 1) / 2;
  if (ply % 2 == 1) token(std::to_string(move) + ".");
  else if (number_.back()) token(std::to_string(move) + "...");
  token(san);
  for (uint8_t nag : nags) token("$" + std::to_string(nag));
  number_.back() = false;
  if (text) {
    comment(*text);
    number_.back() = true;
  }
}

void GameWriter::variation_start() {
  token("(");
  number_.push_back(true);
}

void GameWriter::variation_end() {
  token(")", true);
  number_.pop_back();
  number_.back() = true;
}

void GameWriter::finish() {
  token(result_);
  out_ += '\n';
  column_ = 0;
}

std::string write_game(const core::GameMeta& meta, const core::ResolvedTree& tree) {
  std::string out;
  GameWriter w(out, meta);
  if (tree.prelude) w.prelude(*tree.prelude);
  write_line(w, tree.root, 1);
  w.finish();
  return out;
}

}  // namespace pgn
