#include "recognize/scoresheet.h"

#include <utility>

#include "base/unicode.h"
#include "rules/position.h"

namespace recognize::scoresheet {
namespace {

// Text from the sheet as it may stand in movetext. A line break could start
// a tag line for a later reader and a brace could end a comment early, so
// control characters become spaces and braces are dropped.
void append_pgn_safe(std::string& out, std::string_view text) {
  std::string repaired;
  if (!base::is_valid_utf8(text)) {
    repaired = base::utf8_lossy(text);
    text = repaired;
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = base::next_code_point(text, pos);
    if (c == U'{' || c == U'}') continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += ' ';
      continue;
    }
    out.append(text, start, pos - start);
  }
}

std::string comment_of(const core::PlyStatus& status) {
  if (const auto* a = std::get_if<core::Ambiguous>(&status)) {
    std::string text = "ambiguous: read also fits ";
    for (std::size_t i = 0; i < a->alternatives.size(); ++i) {
      if (i > 0) text += ", ";
      text += a->alternatives[i];
    }
    return text;
  }
  if (const auto* i = std::get_if<core::Illegal>(&status)) return "ILLEGAL: " + i->diagnostics.comment;
  if (std::holds_alternative<core::Uncertain>(status))
    return "uncertain: position unknown after an earlier illegal/blank move";
  if (std::holds_alternative<core::Blank>(status)) return "blank: no move written in this cell";
  return {};
}

void append_tag(std::string& out, std::string_view name, std::string_view value) {
  out += '[';
  out += name;
  out += " \"";
  out += value;
  out += "\"]\n";
}

}  // namespace

Game Game::from_readings(const std::vector<CellReading>& cells, Headers headers) {
  return from_readings_with(cells, std::move(headers), Notation::Dutch);
}

Game Game::from_readings_with(const std::vector<CellReading>& cells, Headers headers, Notation notation) {
  std::vector<core::ResolvedPly> resolved = core::validate_cells(rules::Chess(), cells, notation);
  Game g;
  g.headers = std::move(headers);
  g.plies.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    core::ResolvedPly& r = resolved[i];
    g.plies.push_back(GamePly{cells[i].move_number, cells[i].side, std::move(r.read), std::move(r.san),
                              std::move(r.status), r.mv});
  }
  return g;
}

bool Game::is_all_legal() const {
  if (plies.empty()) return false;
  for (const GamePly& p : plies)
    if (!std::holds_alternative<core::Legal>(p.status)) return false;
  return true;
}

std::vector<const GamePly*> Game::review() const {
  std::vector<const GamePly*> out;
  for (const GamePly& p : plies)
    if (!std::holds_alternative<core::Legal>(p.status)) out.push_back(&p);
  return out;
}

std::size_t Game::review_count() const {
  std::size_t n = 0;
  for (const GamePly& p : plies) n += std::holds_alternative<core::Legal>(p.status) ? 0 : 1;
  return n;
}

std::vector<rules::Move> Game::moves() const {
  std::vector<rules::Move> out;
  for (const GamePly& p : plies) {
    if (!p.mv) break;
    out.push_back(*p.mv);
  }
  return out;
}

std::string Game::result() const {
  if (headers.result) return *headers.result;
  rules::Chess pos;
  for (const rules::Move& m : moves()) {
    auto next = pos.play(m);
    if (!next) return "*";
    pos = std::move(*next);
  }
  const auto outcome = pos.outcome();
  if (!outcome) return "*";
  if (!outcome->winner) return "1/2-1/2";
  return *outcome->winner == rules::Color::White ? "1-0" : "0-1";
}

std::string Game::to_pgn() const {
  const std::string res = result();
  std::string out;
  out.reserve(200 + plies.size() * 12);
  append_tag(out, "Event", headers.event);
  append_tag(out, "Site", headers.site);
  append_tag(out, "Date", headers.date);
  append_tag(out, "Round", headers.round);
  append_tag(out, "White", headers.white);
  append_tag(out, "Black", headers.black);
  append_tag(out, "Result", res);
  out += '\n';
  const std::size_t movetext_start = out.size();
  for (const GamePly& p : plies) {
    if (p.side == Side::White) {
      out += std::to_string(p.move_number);
      out += ". ";
    } else if (out.size() == movetext_start) {
      out += std::to_string(p.move_number);
      out += "... ";
    }
    if (p.san) {
      append_pgn_safe(out, *p.san);
      out += ' ';
    } else {
      out += "-- ";
    }
    if (const std::string comment = comment_of(p.status); !comment.empty()) {
      out += '{';
      append_pgn_safe(out, comment);
      out += "} ";
    }
  }
  out += res;
  return out;
}

}  // namespace recognize::scoresheet
