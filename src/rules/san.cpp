#include "rules/san.h"

#include <string>

#include "base/unicode.h"
#include "rules/attacks.h"
#include "rules/san_index.h"

namespace rules {
namespace {

// Trims Unicode white space; bytes that are not UTF-8 are kept as they are
// (only ASCII is ever matched below, so they simply fail to match).
std::string_view trim_any(std::string_view text) {
  if (base::is_valid_utf8(text)) return base::trim(text);
  std::size_t a = 0, b = text.size();
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (a < b && ws(text[a])) ++a;
  while (b > a && ws(text[b - 1])) --b;
  return text.substr(a, b - a);
}

std::optional<Role> piece_letter(char c) {
  switch (c) {
    case 'B': return Role::Bishop;
    case 'K': return Role::King;
    case 'N': return Role::Knight;
    case 'Q': return Role::Queen;
    case 'R': return Role::Rook;
  }
  return std::nullopt;
}

// Whether a text needs trimming: its first or last byte is white space or
// not ASCII (which may be the end of a multi-byte white-space character).
bool may_need_trim(std::string_view t) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && !(c >= '\t' && c <= '\r'); };
  return t.empty() || !plain(t.front()) || !plain(t.back());
}

// "O-O" or "O-O-O", with any O written as the digit zero.
bool is_castle_text(std::string_view t, bool& kingside) {
  if (t.size() != 3 && t.size() != 5) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i % 2 == 0 ? (c != 'O' && c != '0') : c != '-') return false;
  }
  kingside = t.size() == 3;
  return true;
}

}  // namespace

// Called once per ply of every game read, so it works on views of the text
// and never allocates on success.
base::Result<SanPattern, std::string> SanPattern::parse(std::string_view text) {
  SanPattern p;
  if (!parse_into(text, p)) return base::fail(std::string(text));
  return p;
}

bool SanPattern::parse_into(std::string_view text, SanPattern& p) {
  auto failure = [] { return false; };
  // Field by field: assigning a fresh SanPattern goes through a temporary
  // on the stack and stalls on reading it back, once per ply.
  p.kind = Kind::Normal;
  p.kingside = false;
  p.role = Role::Pawn;
  p.from_file.reset();
  p.from_rank.reset();
  p.capture = false;
  p.to = Square();
  p.promotion.reset();
  std::string_view core = may_need_trim(text) ? trim_any(text) : text;
  while (!core.empty()) {
    const char c = core.back();
    if (c != '+' && c != '#' && c != '!' && c != '?') break;
    core.remove_suffix(1);
  }
  if (is_castle_text(core, p.kingside)) {
    p.kind = Kind::Castle;
    return true;
  }
  if (core.empty()) return failure();
  p.kind = Kind::Normal;
  std::string_view rest = core;
  if (auto r = piece_letter(core[0])) {
    p.role = *r;
    rest.remove_prefix(1);
    if (rest.empty()) return failure();
  }
  if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
    if (eq + 1 < rest.size()) p.promotion = piece_letter(rest[eq + 1]);
    rest = rest.substr(0, eq);
  }
  // The target square is the last two characters other than 'x'; any 'x'
  // marks a capture. The characters before the target may name the
  // from-file and from-rank ('x' is neither, so it needs no skipping there).
  p.capture = rest.find('x') != std::string_view::npos;
  char square[2];
  std::size_t found = 0, first_of_square = rest.size();
  for (std::size_t i = rest.size(); i-- > 0 && found < 2;) {
    if (rest[i] == 'x') continue;
    square[1 - found++] = rest[i];
    first_of_square = i;
  }
  if (found < 2) return failure();
  const auto to = Square::from_str(std::string_view(square, 2));
  if (!to) return failure();
  p.to = *to;
  for (std::size_t i = 0; i < first_of_square; ++i) {
    const char c = rest[i];
    if (!p.from_file && c >= 'a' && c <= 'h') p.from_file = c - 'a';
    if (!p.from_rank && c >= '0' && c <= '9') p.from_rank = c - '1';
  }
  return true;
}

bool SanPattern::matches(const Move& m, const Chess& pos) const {
  if (kind == Kind::Castle) {
    if (!m.is_castle()) return false;
    return kingside ? m.to.file() > m.from.file() : m.to.file() < m.from.file();
  }
  if (m.to != to) return false;
  if (m.is_normal() ? m.promotion != promotion : promotion.has_value()) return false;
  const auto piece = pos.board().piece_at(m.from);
  if (!piece || piece->role != role) return false;
  if (m.is_en_passant() ? !capture : capture != pos.board().is_occupied(m.to)) return false;
  if (from_file && *from_file != m.from.file()) return false;
  if (from_rank && *from_rank != m.from.rank()) return false;
  return true;
}

base::Result<San, std::string> San::from_str(std::string_view text) {
  const std::string_view t = trim_any(text);
  if (t.empty()) return base::fail(std::string(text));
  return San(std::string(t));
}

base::Result<San, std::string> San::from_string(std::string&& text) {
  if (may_need_trim(text)) return from_str(text);
  return San(std::move(text));
}

San San::from_move(const Chess& pos, const Move& m) { return San(move_to_san(pos, m)); }

base::Result<Move, std::string> San::to_move(const Chess& pos) const { return san_to_move(pos, text_); }

base::Result<Move, std::string> san_to_move(const Chess& pos, std::string_view text) {
  const auto pattern = SanPattern::parse(text);
  if (!pattern) return base::fail(std::string(text));
  MoveList found;
  matching_moves(pos, *pattern, found);
  if (found.size() > 1) return base::fail("ambiguous SAN: " + std::string(text));
  if (found.empty()) return base::fail(std::string(text));
  return found[0];
}

std::string move_to_san(const Chess& pos, const Move& m) {
  std::string out;
  const Board& b = pos.board();
  if (m.is_castle()) {
    out = m.to.file() > m.from.file() ? "O-O" : "O-O-O";
  } else {
    const auto piece = b.piece_at(m.from);
    const Role role = piece ? piece->role : Role::Pawn;
    const bool capture = m.is_en_passant() || b.is_occupied(m.to);
    if (role == Role::Pawn) {
      if (capture) {
        out += static_cast<char>('a' + m.from.file());
        out += 'x';
      }
      out += m.to.name();
      if (m.is_normal() && m.promotion) {
        out += '=';
        out += role_letter(*m.promotion);
      }
    } else {
      out += role_letter(role);
      bool any = false, same_file = false, same_rank = false;
      // The other legal moves of the same kind of piece onto the same square.
      SanPattern rivals;
      rivals.role = role;
      rivals.to = m.to;
      rivals.capture = capture;
      MoveList legal;
      matching_moves(pos, rivals, legal);
      for (const Move& o : legal) {
        if (o == m) continue;
        const Square from = o.from;  // the king's square for castling
        any = true;
        if (from.file() == m.from.file()) same_file = true;
        if (from.rank() == m.from.rank()) same_rank = true;
      }
      if (any) {
        if (!same_file) {
          out += static_cast<char>('a' + m.from.file());
        } else if (!same_rank) {
          out += static_cast<char>('1' + m.from.rank());
        } else {
          out += m.from.name();
        }
      }
      if (capture) out += 'x';
      out += m.to.name();
    }
  }
  const Chess after = pos.apply_raw(m);
  if (after.in_check()) out += after.is_game_over() ? '#' : '+';
  return out;
}

}  // namespace rules
