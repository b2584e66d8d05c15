#include "recognize/scoresheet.h"

#include <utility>

#include "base/unicode.h"
#include "rules/position.h"
#include "rules/san.h"
#include "rules/san_index.h"

namespace recognize::scoresheet {
namespace {

// Text from the sheet as it may stand in movetext. A line break could start
// a tag line for a later reader and a brace could end a comment early, so
// control characters become spaces and braces are dropped.
void append_pgn_safe(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  bool ascii = true;
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    ascii &= byte < 0x80;
    // C1 controls are the two-byte sequences C2 80 to C2 9F.
    const bool c1 = byte == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) <= 0x9F;
    if (byte >= 0x20 && byte != 0x7F && byte != '{' && byte != '}' && !c1) {
      ++pos;
      continue;
    }
    out.append(text, run, pos - run);
    pos += c1 ? 2 : 1;
    run = pos;
    if (byte != '{' && byte != '}') out += ' ';
  }
  out.append(text, run, text.size() - run);
  if (!ascii && !base::is_valid_utf8(text)) {
    out.resize(start);
    append_pgn_safe(out, base::utf8_lossy(text));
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

// Whether `m` is a legal move of `pos`. Only the moves that could be it are
// generated, as the replay of a PGN main line does: the result is worked
// out for every answer, and a full legal list per ply cost more than the
// rest of the PGN.
bool is_legal(const rules::Chess& pos, const rules::Move& m, rules::MoveList& scratch) {
  rules::SanPattern p;
  if (m.is_castle()) {
    p.kind = rules::SanPattern::Kind::Castle;
    p.kingside = m.to.file() > m.from.file();
  } else {
    const auto piece = pos.board().piece_at(m.from);
    if (!piece || piece->color != pos.turn()) return false;
    p.role = piece->role;
    p.to = m.to;
    p.from_file = m.from.file();
    p.from_rank = m.from.rank();
    p.capture = m.is_en_passant() || pos.board().is_occupied(m.to);
    p.promotion = m.is_normal() ? m.promotion : std::nullopt;
  }
  rules::matching_moves(pos, p, scratch);
  return scratch.contains(m);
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
  rules::MoveList scratch;
  for (const rules::Move& m : moves()) {
    if (!is_legal(pos, m, scratch)) return "*";
    pos.play_unchecked(m);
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
      // Only an illegal ply's explanation quotes the reading; the other
      // comments are our own text and the rules' SAN.
      if (std::holds_alternative<core::Illegal>(p.status)) {
        append_pgn_safe(out, comment);
      } else {
        out += comment;
      }
      out += "} ";
    }
  }
  out += res;
  return out;
}

}  // namespace recognize::scoresheet
