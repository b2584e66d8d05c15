/*
 * Answers questions about a position by parsing its FEN, playing moves on a local copy and writing
 * the result as text. Moves arrive either as UCI text, matched against the current position, or as
 * bytes that index its legal move list. Such an index has meaning only in the position it was made
 * for, so games are replayed from the first ply and the list is rebuilt before each move. SAN
 * likewise has to be taken before the move is played.
 */
#include "core/fen_services.h"

#include <unordered_set>

#include "rules/fen.h"
#include "rules/position.h"
#include "rules/san.h"
#include "rules/uci.h"

namespace core {
namespace {

using rules::Chess;
using rules::Move;

// Drops the parser's error, for callers that report a bad FEN only as an absent or default result.
std::optional<Chess> read(std::string_view fen) {
  auto pos = rules::parse_fen(fen);
  if (!pos) return std::nullopt;
  return *pos;
}

// The legal move a UCI text names in `pos`, none when it names none.
std::optional<Move> resolve_uci(const Chess& pos, std::string_view text) {
  const auto uci = rules::UciMove::from_str(text);
  if (!uci) return std::nullopt;
  const auto m = uci->to_move(pos);
  if (!m) return std::nullopt;
  return *m;
}

std::string uci_text(const Move& m) { return rules::UciMove::from_move(m).to_string(); }

// Placement, side, castling and en-passant fields of the written FEN.
std::string repetition_key(const Chess& pos) {
  std::string fen = rules::write_fen(pos);
  std::size_t cut = 0;
  // Each round moves to the next space, so four rounds end at the one after the en-passant field:
  // "... w KQkq - 0 1" loses " 0 1". The move counters must go, since they would make a repeated
  // position look new. With fewer than four spaces the whole text is kept.
  for (int fields = 0; fields < 4 && cut != std::string::npos; ++fields) cut = fen.find(' ', cut + (fields ? 1 : 0));
  if (cut != std::string::npos) fen.resize(cut);
  return fen;
}

int piece_value(rules::Role r) {
  // Used only to rank capturing pieces against each other, not as material worth. The entries
  // follow the order of rules::index and must change with it.
  static constexpr int kValues[6] = {0, 1, 1, 2, 3, 4};
  return kValues[rules::index(r)];
}

// Plays the cheapest recapture on `square` again and again, at most six.
void extend_with_recaptures(Chess& pos, rules::Square square) {
  rules::MoveList legal;
  for (int n = 0; n < 6; ++n) {
    pos.legal_moves(legal);
    std::optional<Move> best;
    int best_value = 0;
    for (const Move& m : legal) {
      // The square holds the piece that captured last, so a move landing here takes it back.
      if (m.to != square) continue;
      const auto piece = pos.board().piece_at(m.from);
      const int v = piece ? piece_value(piece->role) : 0;
      // The strict comparison lets the move generated first win a tie.
      if (!best || v < best_value) {
        best = m;
        best_value = v;
      }
    }
    if (!best) return;
    pos.play_unchecked(*best);
  }
}

}  // namespace

base::Result<std::vector<MoveEntry>, std::string> legal_moves_from_fen(std::string_view fen) {
  // Parsed directly rather than through read, because the error text is needed here.
  const auto pos = rules::parse_fen(fen);
  if (!pos) return base::fail("invalid FEN/EPD: " + pos.error().debug());
  const rules::MoveList legal = pos->legal_moves();
  std::vector<MoveEntry> out;
  out.reserve(legal.size());
  for (const Move& m : legal)
    out.push_back(MoveEntry{uci_text(m), rules::move_to_san(*pos, m), rules::write_fen(pos->apply_raw(m))});
  return out;
}

std::vector<std::pair<std::string, std::string>> game_line(std::span<const uint8_t> bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(bytes.size());
  Chess pos;
  rules::MoveList legal;
  for (uint8_t b : bytes) {
    pos.legal_moves(legal);
    // The start position has 20 legal moves, so a first byte of 20 or more gives an empty list; a
    // later bad byte keeps the plies before it.
    if (b >= legal.size()) break;
    std::string san = rules::move_to_san(pos, legal[b]);
    pos.play_unchecked(legal[b]);
    out.emplace_back(std::move(san), rules::write_fen(pos));
  }
  return out;
}

std::vector<std::optional<std::string>> fens_after_plies(std::span<const uint8_t> bytes,
                                                         std::span<const uint64_t> plies) {
  std::vector<std::optional<std::string>> out(plies.size());
  uint64_t target = 0;
  for (uint64_t p : plies) target = std::max(target, p);
  // Ply 0 is never filled in: it stays absent, as do plies past the end of the playable game.
  if (bytes.empty() || target == 0) return out;
  Chess pos;
  rules::MoveList legal;
  uint64_t played = 0;
  while (played < target && played < bytes.size()) {
    const uint8_t b = bytes[played];
    pos.legal_moves(legal);
    if (b >= legal.size()) break;
    pos.play_unchecked(legal[b]);
    ++played;
    std::optional<std::string> fen;
    // Requests may be unsorted or repeated: for plies 3, 1, 3 the FEN after ply 1 goes to slot 1
    // and the one after ply 3 to slots 0 and 2, written once and copied.
    for (std::size_t i = 0; i < plies.size(); ++i) {
      if (plies[i] != played) continue;
      if (!fen) fen = rules::write_fen(pos);
      out[i] = fen;
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> play_two_from_fen(std::string_view fen, uint8_t first,
                                                                     uint8_t second) {
  auto pos = read(fen);
  if (!pos) return std::nullopt;
  rules::MoveList legal;
  pos->legal_moves(legal);
  if (first >= legal.size()) return std::nullopt;
  pos->play_unchecked(legal[first]);
  std::string fen1 = rules::write_fen(*pos);
  // The second index counts in the list of the new position, so the list is refilled. If it is out
  // of range, the first FEN is dropped too.
  pos->legal_moves(legal);
  if (second >= legal.size()) return std::nullopt;
  pos->play_unchecked(legal[second]);
  return std::pair{std::move(fen1), rules::write_fen(*pos)};
}

std::optional<std::pair<std::string, std::string>> apply_uci(std::string_view fen, std::string_view uci) {
  const auto pos = read(fen);
  if (!pos) return std::nullopt;
  auto m = resolve_uci(*pos, uci);
  // Tried only when the text as given names no legal move, so "e7e8" is looked up again as "e7e8q"
  // while an explicit promotion piece is kept.
  if (!m) m = resolve_uci(*pos, std::string(uci) + "q");
  if (!m) return std::nullopt;
  std::string san = rules::move_to_san(*pos, *m);
  return std::pair{std::move(san), rules::write_fen(pos->apply_raw(*m))};
}

std::pair<bool, std::optional<std::string>> game_status(std::string_view fen) {
  const auto pos = read(fen);
  // An unreadable FEN gives the same answer as a game still in progress.
  if (!pos) return {false, std::nullopt};
  const auto outcome = pos->outcome();
  if (!outcome) return {false, std::nullopt};
  if (!outcome->winner) return {true, "1/2-1/2"};
  return {true, *outcome->winner == rules::Color::White ? "1-0" : "0-1"};
}

std::string apply_pv_fen(std::string_view fen, std::span<const std::string> pv) {
  auto pos = read(fen);
  if (!pos) return std::string(fen);
  bool last_was_capture = false;
  rules::Square capture_square;
  for (const std::string& text : pv) {
    const auto m = resolve_uci(*pos, text);
    if (!m) break;
    // Has to be read before the move changes the board. En passant captures though its target
    // square is empty, and castling never captures, whatever stands on its target square.
    last_was_capture = m->is_en_passant() || (!m->is_castle() && pos->board().is_occupied(m->to));
    capture_square = m->to;
    pos->play_unchecked(*m);
  }
  // After an unplayable move the flag still describes the last move played, so the recaptures
  // start from there.
  if (last_was_capture) extend_with_recaptures(*pos, capture_square);
  return rules::write_fen(*pos);
}

std::vector<std::string> uci_pv_to_san(std::string_view fen, std::span<const std::string> pv) {
  std::vector<std::string> out;
  auto pos = read(fen);
  if (!pos) return out;
  for (const std::string& text : pv) {
    const auto m = resolve_uci(*pos, text);
    if (!m) break;
    out.push_back(rules::move_to_san(*pos, *m));
    pos->play_unchecked(*m);
  }
  return out;
}

bool pv_has_repetition(std::string_view fen, std::span<const std::string> pv) {
  auto pos = read(fen);
  if (!pos) return false;
  std::unordered_set<std::string> seen{repetition_key(*pos)};
  for (const std::string& text : pv) {
    const auto m = resolve_uci(*pos, text);
    if (!m) break;
    pos->play_unchecked(*m);
    // insert reports false for a key already present. From the start position, g1f3 g8f6 f3g1 f6g8
    // returns to the first key at the fourth ply.
    if (!seen.insert(repetition_key(*pos)).second) return true;
  }
  return false;
}

}  // namespace core
