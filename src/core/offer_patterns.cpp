/*
 * Measures material and follows captures, to find which piece a move offered and whether an
 * exchange fits a written trade pattern. Pieces are counted per side into multisets keyed by
 * upper-case English letters, and a capture shows as a count that dropped between two positions.
 * Captures in a window of plies are split into given and received from the mover's side, then
 * compared with the alternatives parse_trade read. Plies count from 1 and odd ones are White's, so
 * the replayed games must begin at the start position.
 */
#include "core/offer_patterns.h"

#include <algorithm>
#include <limits>

#include "rules/board.h"
#include "rules/bitboard.h"
#include "rules/fen.h"

namespace core {
namespace {

constexpr char32_t upper_ascii(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }
constexpr char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

// Without a space, find gives npos and substr returns the whole text.
std::string_view board_field(std::string_view fen) { return fen.substr(0, fen.find(' ')); }

// Calls visit(file, rank, character) for every piece of a board field, as
// fen_pieces lists them; files past h are counted but never visited.
template <class Visit>
void walk_board(std::string_view fen, Visit&& visit) {
  int rank = 7;
  int file = 0;
  for (char c : board_field(fen)) {
    if (c == '/') {
      // Clamped so that surplus ranks still give squares on the board. In "8/8/4P3" two slashes
      // lead to rank 5 and the digit to file 4, which is index 44, or e6.
      rank = std::max(rank - 1, 0);
      file = 0;
    } else if (c >= '0' && c <= '9') {
      file += c - '0';
    } else {
      if (file <= 7) visit(file, rank, c);
      ++file;
    }
  }
}

// Anything but an upper-case ASCII letter counts as Black's.
bool is_colour(char c, bool white) { return white == is_upper_ascii(c); }

std::string square_name(int index) {
  return std::string{static_cast<char>('a' + index % 8), static_cast<char>('1' + index / 8)};
}

// The piece a trade-pattern letter stands for, stored under its English
// letter; 0 for a character that names no piece.
char pattern_piece(char c) {
  // Case does not matter. Since P means a knight, a pawn can be written only as O.
  switch (upper_ascii(c)) {
    case 'B': case 'L': return 'B';
    case 'D': case 'Q': return 'Q';
    case 'K': return 'K';
    case 'N': case 'P': return 'N';  // P is the Dutch knight (paard)
    case 'O': return 'P';            // O is the Dutch pawn (pion)
    case 'R': case 'T': return 'R';
    default: return 0;
  }
}

// One rook and two pawns give 500 + 2 * 100 = 700. The sum is 64-bit because the counts come from
// pattern text of any length.
int64_t multiset_value(const PieceMultiset& ms) {
  int64_t total = 0;
  for (const auto& [letter, count] : ms) total += int64_t{count} * piece_value(static_cast<unsigned char>(letter));
  return total;
}

// The letter of the piece type of colour `side` whose count dropped from
// one board to the next, looked at in the letters' order as
// captured_opponent_piece looks at them.
std::optional<char> captured_role(const rules::Board& before, const rules::Board& after, rules::Color side) {
  using rules::Role;
  // Pass the side that did not move: a promotion also lowers the mover's pawn count and would look
  // like a loss. Keep this order in step with the letter order of PieceMultiset, or the two window
  // functions could name different pieces.
  for (Role role : {Role::Bishop, Role::King, Role::Knight, Role::Pawn, Role::Queen, Role::Rook}) {
    if (after.pieces_of(side, role).count() < before.pieces_of(side, role).count()) return rules::role_letter(role);
  }
  return std::nullopt;
}

std::vector<PieceMultiset> split_alternatives(std::string_view side) {
  std::vector<PieceMultiset> out;
  for (;;) {
    const size_t bar = side.find('|');
    // Runs at least once, so an empty side gives one empty multiset, not an empty list. "R|BN"
    // gives one rook, or a bishop and a knight; a trailing bar adds an empty alternative.
    out.push_back(parse_ms_alt(side.substr(0, bar)));
    if (bar == std::string_view::npos) return out;
    side.remove_prefix(bar + 1);
  }
}

}  // namespace

int32_t piece_value(char32_t letter) {
  switch (upper_ascii(letter)) {
    case U'P': return 100;
    case U'N': return 320;
    case U'B': return 330;
    case U'R': return 500;
    case U'Q': return 900;
    // Kings count nothing, and neither do the digits and slashes that material_balance_cp passes
    // in.
    default: return 0;
  }
}

int32_t material_balance_cp(std::string_view fen) {
  int32_t balance = 0;
  for (char c : board_field(fen)) {
    const int32_t v = piece_value(static_cast<unsigned char>(c));
    // Positive when White has more: a board where only a white knight is missing gives -320.
    balance += is_upper_ascii(c) ? v : -v;
  }
  return balance;
}

int32_t material_balance_cp(const rules::Chess& pos) {
  using rules::Color;
  using rules::Role;
  // Repeats the values of piece_value, so both must change together for the two overloads to
  // agree. The king is left out because it is worth 0.
  static constexpr std::pair<Role, int32_t> kValued[] = {
      {Role::Pawn, 100}, {Role::Knight, 320}, {Role::Bishop, 330}, {Role::Rook, 500}, {Role::Queen, 900}};
  const rules::Board& board = pos.board();
  int32_t balance = 0;
  for (const auto& [role, value] : kValued)
    balance += value * (board.pieces_of(Color::White, role).count() - board.pieces_of(Color::Black, role).count());
  return balance;
}

std::vector<std::pair<std::string, char>> fen_pieces(std::string_view fen) {
  std::vector<std::pair<std::string, char>> out;
  walk_board(fen, [&](int file, int rank, char c) { out.emplace_back(square_name(rank * 8 + file), c); });
  return out;
}

PieceMultiset piece_counts(std::string_view fen, bool white) {
  PieceMultiset counts;
  walk_board(fen, [&](int, int, char c) {
    // Only letters that occur get an entry; a missing piece has no key rather than a zero, which
    // the equality test in trade_matches relies on.
    if (is_colour(c, white)) ++counts[upper_ascii(c)];
  });
  return counts;
}

// Despite the function's name, white selects the side whose pieces are compared, so callers pass
// the colour of the side that may have lost one.
std::optional<char> captured_opponent_piece(std::string_view fen_before, std::string_view fen_after, bool white) {
  const PieceMultiset before = piece_counts(fen_before, white);
  const PieceMultiset after = piece_counts(fen_after, white);
  for (const auto& [letter, count] : before) {
    const auto it = after.find(letter);
    // A letter missing from the later board counts as 0, so losing the last piece of a type is
    // noticed.
    if ((it == after.end() ? 0 : it->second) < count) return letter;
  }
  return std::nullopt;
}

OfferedPiece offer_piece_square(std::string_view fen_before, std::span<const uint8_t> moves, uint16_t ply,
                                bool mover_white) {
  // moves[ply - 1] is the offering move and moves[ply] the reply, so the reply must exist too.
  if (ply < 1 || ply >= moves.size()) return {};
  // The positions the FEN after each of the two moves would describe,
  // without writing and reading those FENs: only their boards count.
  const auto parsed = rules::parse_fen(fen_before);
  if (!parsed) return {};
  rules::Chess after_move = *parsed;
  const auto move = after_move.legal_move_at(moves[ply - 1]);
  if (!move) return {};
  after_move.play_unchecked(*move);
  // A copy, because the board between the two moves is needed for the comparison below.
  rules::Chess after_reply = after_move;
  const auto reply = after_reply.legal_move_at(moves[ply]);
  if (!reply) return {};
  after_reply.play_unchecked(*reply);

  using rules::Role;
  const rules::Color mover = mover_white ? rules::Color::White : rules::Color::Black;
  const rules::Board& a = after_move.board();
  const rules::Board& c = after_reply.board();
  std::optional<Role> offered;
  // Heaviest first, unlike the letter order used for captures. Only the mover's pieces are
  // compared, so a promotion by the reply plays no part.
  for (Role role : {Role::Queen, Role::Rook, Role::Bishop, Role::Knight, Role::Pawn}) {
    if (c.pieces_of(mover, role).count() < a.pieces_of(mover, role).count()) {
      offered = role;
      break;
    }
  }
  if (!offered) return {};

  // The reply took the piece where it stood, or (en passant) from a square
  // it left empty. A square where the mover's piece still stands after the
  // reply is neither: it was not the piece taken. Squares in FEN order.
  const rules::Piece own{mover, *offered};
  std::optional<int> capture, vacated;
  for (int rank = 7; rank >= 0 && !capture; --rank) {
    for (int file = 0; file < 8 && !capture; ++file) {
      const rules::Square sq(rank * 8 + file);
      if (a.piece_at(sq) != own) continue;
      const auto there = c.piece_at(sq);
      // An opposing piece now on the square settles it. After d2d4 e4d3 en passant, d4 is simply
      // empty, so it is kept as the vacated square and used only if no capture square turns up.
      if (there && there->color != mover) capture = sq.index;
      else if (there != own && !vacated) vacated = sq.index;
    }
  }
  OfferedPiece out{rules::role_letter(*offered), std::nullopt};
  if (capture) out.square = square_name(*capture);
  else if (vacated) out.square = square_name(*vacated);
  return out;
}

WindowCaptures window_captures_line(std::span<const std::pair<std::string, std::string>> plies, uint16_t first,
                                    uint16_t last, uint8_t mover_parity) {
  WindowCaptures out;
  // Ply 0 does not exist and would index before the list. The 32-bit counter can pass a last of
  // 65535, where a 16-bit one would wrap and never end the loop.
  const uint32_t from = std::max<uint32_t>(first, 1);
  const uint32_t to = static_cast<uint32_t>(std::min<size_t>(last, plies.size()));
  for (uint32_t g = from; g <= to; ++g) {
    // plies[g - 1] holds the FEN after ply g, so the one before it sits at g - 2; ply 1 has no
    // predecessor and uses the start position.
    const std::string_view before = g == 1 ? rules::kStartFen : std::string_view(plies[g - 2].second);
    const std::string_view after = plies[g - 1].second;
    if (before.empty() || after.empty()) continue;
    const bool white_moved = g % 2 == 1;
    const auto lost = captured_opponent_piece(before, after, !white_moved);
    if (!lost) continue;
    // With mover_parity 1, a knight taken at ply 3 is received and a bishop lost at ply 4 is
    // given.
    if (g % 2 == mover_parity % 2) ++out.received[*lost];
    else ++out.given[*lost];
  }
  return out;
}

WindowCaptures window_captures_positions(std::span<const rules::Chess> positions, uint16_t first, uint16_t last,
                                         uint8_t mover_parity) {
  WindowCaptures out;
  // Without this, size() - 1 would wrap to a huge number.
  if (positions.empty()) return out;
  const uint32_t from = std::max<uint32_t>(first, 1);
  // positions[0] stands before ply 1, so n positions cover only n - 1 plies.
  const uint32_t to = static_cast<uint32_t>(std::min<size_t>(last, positions.size() - 1));
  for (uint32_t g = from; g <= to; ++g) {
    const rules::Color lost_by = g % 2 == 1 ? rules::Color::Black : rules::Color::White;
    const auto lost = captured_role(positions[g - 1].board(), positions[g].board(), lost_by);
    if (!lost) continue;
    if (g % 2 == mover_parity % 2) ++out.received[*lost];
    else ++out.given[*lost];
  }
  return out;
}

WindowCaptures window_captures(std::span<const uint8_t> moves, uint16_t first, uint16_t last, uint8_t mover_parity) {
  // Begins with the start position. The replay covers the plies before first as well, since each
  // move index depends on all moves before it.
  std::vector<rules::Chess> positions(1);
  positions.reserve(std::min<size_t>(moves.size(), last) + 1);
  for (size_t i = 0; i < moves.size() && i < last; ++i) {
    rules::Chess pos = positions.back();
    const auto move = pos.legal_move_at(moves[i]);
    // The positions reached so far are still evaluated, as the callee cuts last down to them.
    if (!move) break;
    pos.play_unchecked(*move);
    positions.push_back(pos);
  }
  return window_captures_positions(positions, first, last, mover_parity);
}

std::optional<TradePattern> parse_trade(std::string_view text) {
  // The first separator wins, whichever of the three it is.
  size_t at = std::string_view::npos;
  size_t width = 0;
  for (std::string_view sep : {std::string_view("\u00d7"), std::string_view("X"), std::string_view("x")}) {
    const size_t found = text.find(sep);
    // npos is the largest size_t, so a separator that is not found never wins.
    if (found < at) {
      at = found;
      width = sep.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the separator's full width, since the multiplication sign takes two bytes in UTF-8.
  // "RxBN" splits into "R" and "BN".
  return TradePattern{split_alternatives(text.substr(0, at)), split_alternatives(text.substr(at + width))};
}

PieceMultiset parse_ms_alt(std::string_view text) {
  PieceMultiset out;
  for (char c : text) {
    // Other characters are skipped, digits included: "TT" is two rooks, but "2T" is one.
    if (const char piece = pattern_piece(c)) ++out[piece];
  }
  return out;
}

bool trade_matches(const TradePattern& pattern, const PieceMultiset& given, const PieceMultiset& received) {
  // Multisets must be equal, so an extra pawn spoils the match. The sides are checked separately:
  // any given alternative may go with any received one.
  return std::ranges::find(pattern.given, given) != pattern.given.end() &&
         std::ranges::find(pattern.received, received) != pattern.received.end();
}

int32_t trade_auto_onset_floor(const TradePattern& pattern) {
  // With a side empty the loops below would leave m at its maximum.
  if (pattern.given.empty() || pattern.received.empty()) return 40;
  int64_t m = std::numeric_limits<int64_t>::max();
  for (const auto& given : pattern.given) {
    // Takes the smallest net loss over all pairings. A queen for a rook or for bishop and knight
    // gives 900 - 500 = 400 and 900 - 650 = 250, hence a floor of 250 - 40 = 210. An even trade
    // gives -40, which is raised to 40.
    for (const auto& received : pattern.received) m = std::min(m, multiset_value(given) - multiset_value(received));
  }
  // A pattern of absurd length could pass the range of the floor.
  return static_cast<int32_t>(std::clamp<int64_t>(m - 40, 40, std::numeric_limits<int32_t>::max()));
}

}  // namespace core
