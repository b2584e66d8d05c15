#include "rules/fen.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <optional>
#include <vector>

#include "base/number.h"
#include "base/unicode.h"

namespace rules {
namespace {

// Splits at runs of Unicode white space (the text is valid UTF-8).
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = base::next_code_point(text, pos);
    if (base::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<Role> role_of_letter(char lower) {
  switch (lower) {
    case 'p': return Role::Pawn;
    case 'n': return Role::Knight;
    case 'b': return Role::Bishop;
    case 'r': return Role::Rook;
    case 'q': return Role::Queen;
    case 'k': return Role::King;
  }
  return std::nullopt;
}

constexpr bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The piece of each ASCII FEN letter, as role_of_letter and the letter's
// case name it; no piece for every other character.
struct AsciiPieces {
  std::optional<Piece> of[128];
  constexpr AsciiPieces() {
    constexpr std::pair<char, Role> letters[] = {{'p', Role::Pawn},   {'n', Role::Knight}, {'b', Role::Bishop},
                                                 {'r', Role::Rook},   {'q', Role::Queen},  {'k', Role::King}};
    for (const auto& [lower, role] : letters) {
      of[static_cast<unsigned char>(lower)] = Piece{Color::Black, role};
      of[static_cast<unsigned char>(lower - 'a' + 'A')] = Piece{Color::White, role};
    }
  }
};
constexpr AsciiPieces kAsciiPieces;

// The reading of parse_fen for pure ASCII text, the form every FEN this
// program writes takes, without decoding code points or allocating: ASCII
// bytes are their own code points and the only white space among them is
// TAB to CR and the blank. Gives none for text that is not ASCII or does
// not read; parse_fen then reads it the full way, which also words the
// error.
std::optional<Chess> parse_ascii_fen(std::string_view text) {
  std::string_view fields[6];
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return std::nullopt;
    if (is_ascii_space(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(static_cast<unsigned char>(text[i]))) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
      ++i;
    }
    if (count < 6) fields[count] = text.substr(start, i - start);
    ++count;
  }
  if (count == 0) return std::nullopt;
  auto field = [&](std::size_t i, std::string_view def) { return i < count ? fields[i] : def; };

  Board board;
  int rank = 7;
  std::size_t file = 0;
  for (const char c : fields[0]) {
    if (c == '/') {
      if (rank == 0) return std::nullopt;  // a ninth rank
      --rank;
      file = 0;
    } else if (c >= '0' && c <= '9') {
      file += static_cast<std::size_t>(c - '0');
    } else {
      const auto& piece = kAsciiPieces.of[static_cast<unsigned char>(c)];
      if (!piece || file >= 8) return std::nullopt;
      board.set_piece_at(Square(rank * 8 + static_cast<int>(file)), *piece);
      ++file;
    }
  }
  if (rank != 0) return std::nullopt;  // fewer than eight ranks

  const std::string_view turn_text = field(1, "w");
  Color turn;
  if (turn_text == "w") turn = Color::White;
  else if (turn_text == "b") turn = Color::Black;
  else return std::nullopt;

  const std::string_view castling_text = field(2, "-");
  Bitboard rights;
  if (castling_text != "-") {
    for (const char c : castling_text) {
      switch (c) {
        case 'K': rights.add(sq::H1); break;
        case 'Q': rights.add(sq::A1); break;
        case 'k': rights.add(sq::H8); break;
        case 'q': rights.add(sq::A8); break;
        default: return std::nullopt;
      }
    }
  }

  const std::string_view ep_text = field(3, "-");
  std::optional<Square> ep;
  if (ep_text != "-") {
    ep = Square::from_str(ep_text);
    if (!ep) return std::nullopt;
  }

  const uint32_t halfmove = base::decimal<uint32_t>(field(4, "0")).value_or(0);
  uint32_t fullmoves = base::decimal<uint32_t>(field(5, "1")).value_or(1);
  if (fullmoves == 0) fullmoves = 1;

  if (board.pieces_of(Color::White, Role::King).empty() || board.pieces_of(Color::Black, Role::King).empty())
    return std::nullopt;
  return Chess::from_parts(board, turn, rights, ep, halfmove, fullmoves);
}

}  // namespace

std::string FenError::text() const {
  return kind == Kind::Position ? std::string("illegal position") : "invalid FEN: " + message;
}

std::string FenError::debug() const {
  return kind == Kind::Position ? std::string("Position(PositionError)") : "Invalid(" + base::debug_quoted(message) + ")";
}

base::Result<Chess, FenError> parse_fen(std::string_view input) {
  if (auto fast = parse_ascii_fen(input)) return *std::move(fast);
  // Text from a file may not be UTF-8; read it as its lossy decoding so that
  // a stray byte is reported as a bad character, never mis-split.
  std::string owned;
  if (!base::is_valid_utf8(input)) {
    owned = base::utf8_lossy(input);
    input = owned;
  }
  const auto fields = split_fields(input);
  if (fields.empty()) return base::fail(FenError::invalid("empty"));
  auto field = [&](std::size_t i, std::string_view def) { return i < fields.size() ? fields[i] : def; };

  const auto ranks = split(fields[0], '/');
  if (ranks.size() != 8) return base::fail(FenError::invalid(fmt::format("expected 8 ranks, got {}", ranks.size())));
  Board board;
  for (int i = 0; i < 8; ++i) {
    const int rank = 7 - i;
    std::size_t file = 0;
    std::string_view part = ranks[i];
    std::size_t pos = 0;
    while (pos < part.size()) {
      const std::size_t at = pos;
      const char32_t c = base::next_code_point(part, pos);
      if (c >= '0' && c <= '9') {
        file += c - '0';
        continue;
      }
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      const auto role = c < 0x80 ? role_of_letter(lower) : std::nullopt;
      if (!role) return base::fail(FenError::invalid(fmt::format("bad piece char {}", part.substr(at, pos - at))));
      if (file >= 8) return base::fail(FenError::invalid("rank overflow"));
      const Color color = (c >= 'A' && c <= 'Z') ? Color::White : Color::Black;
      board.set_piece_at(Square(rank * 8 + static_cast<int>(file)), Piece{color, *role});
      ++file;
    }
  }

  const std::string_view turn_text = field(1, "w");
  Color turn;
  if (turn_text == "w") turn = Color::White;
  else if (turn_text == "b") turn = Color::Black;
  else return base::fail(FenError::invalid(fmt::format("bad turn {}", turn_text)));

  const std::string_view castling_text = field(2, "-");
  Bitboard rights;
  if (castling_text != "-") {
    std::size_t pos = 0;
    while (pos < castling_text.size()) {
      const std::size_t at = pos;
      const char32_t c = base::next_code_point(castling_text, pos);
      switch (c) {
        case 'K': rights.add(sq::H1); break;
        case 'Q': rights.add(sq::A1); break;
        case 'k': rights.add(sq::H8); break;
        case 'q': rights.add(sq::A8); break;
        default:
          return base::fail(FenError::invalid(fmt::format("bad castling char {}", castling_text.substr(at, pos - at))));
      }
    }
  }

  const std::string_view ep_text = field(3, "-");
  std::optional<Square> ep;
  if (ep_text != "-") {
    ep = Square::from_str(ep_text);
    if (!ep) return base::fail(FenError::invalid(fmt::format("bad ep square {}", ep_text)));
  }

  const uint32_t halfmove = base::decimal<uint32_t>(field(4, "0")).value_or(0);
  uint32_t fullmoves = base::decimal<uint32_t>(field(5, "1")).value_or(1);
  if (fullmoves == 0) fullmoves = 1;

  if (board.pieces_of(Color::White, Role::King).empty() || board.pieces_of(Color::Black, Role::King).empty())
    return base::fail(FenError::position());
  return Chess::from_parts(board, turn, rights, ep, halfmove, fullmoves);
}

std::string write_fen(const Chess& pos) {
  // Written into a fixed buffer: the tree reader writes one FEN per move of
  // every annotated game.
  char buf[kFenTextRoom];
  return std::string(buf, write_fen_to(pos, buf));
}

size_t write_fen_to(const Chess& pos, char* buf) {
  // 8 ranks of at most 8 + 7 separators, the fields, and two 10-digit
  // counters fit well within kFenTextRoom.
  static constexpr char kLetters[] = " PNBRQKpnbrqk";  // by board square code
  char* o = buf;
  const Board& b = pos.board();
  // A rank's pieces are found from its byte of the occupied set, so the
  // empty squares between them cost nothing.
  const uint64_t occupied = b.occupied().bits;
  for (int rank = 7; rank >= 0; --rank) {
    unsigned row = static_cast<unsigned>(occupied >> (rank * 8)) & 0xFFu;
    int file = 0;  // the first square not yet written
    while (row != 0) {
      const int at = std::countr_zero(row);
      if (at > file) *o++ = static_cast<char>('0' + (at - file));
      *o++ = kLetters[b.code_at(Square(rank * 8 + at))];
      file = at + 1;
      row &= row - 1;
    }
    if (file < 8) *o++ = static_cast<char>('0' + (8 - file));
    if (rank) *o++ = '/';
  }
  *o++ = ' ';
  *o++ = pos.turn() == Color::White ? 'w' : 'b';
  *o++ = ' ';
  const Bitboard r = pos.castling_rights();
  char* const rights = o;
  if (r.contains(sq::H1)) *o++ = 'K';
  if (r.contains(sq::A1)) *o++ = 'Q';
  if (r.contains(sq::H8)) *o++ = 'k';
  if (r.contains(sq::A8)) *o++ = 'q';
  if (o == rights) *o++ = '-';
  *o++ = ' ';
  if (const auto ep = pos.ep_square()) {
    *o++ = static_cast<char>('a' + ep->file());
    *o++ = static_cast<char>('1' + ep->rank());
  } else {
    *o++ = '-';
  }
  *o++ = ' ';
  // The first counter's end leaves room for the blank after it.
  o = std::to_chars(o, buf + kFenTextRoom - 1, pos.halfmove()).ptr;
  *o++ = ' ';
  o = std::to_chars(o, buf + kFenTextRoom, pos.fullmoves()).ptr;
  return static_cast<size_t>(o - buf);
}

}  // namespace rules
