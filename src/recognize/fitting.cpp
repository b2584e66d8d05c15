/*
 * Replays a list of move readings from a start position and gives each ply a status, its SAN and,
 * when it fits, its move. Both entry points feed the first candidate of each ply into one loop,
 * which normalizes it, parses it to a pattern and looks for legal moves that match. A fitting move
 * advances the position for the next ply; the first blank or illegal ply stops that, and later
 * readings are only marked uncertain. For an illegal ply, the explanation combines the board's
 * reasons with legal moves found one confusion away.
 */
#include "recognize/fitting.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "recognize/confusion.h"
#include "rules/attacks.h"
#include "rules/san.h"
#include "rules/san_index.h"

namespace recognize::core {
namespace {

using rules::Bitboard;
using rules::Chess;
using rules::MoveList;
using rules::Role;
using rules::SanPattern;
using rules::Square;

std::string_view piece_name(Role r) {
  switch (r) {
    case Role::Pawn: return "pawn";
    case Role::Knight: return "knight";
    case Role::Bishop: return "bishop";
    case Role::Rook: return "rook";
    case Role::Queen: return "queen";
    case Role::King: return "king";
  }
  return "piece";
}

// The explanation of a pattern that fits no legal move of `pos`.
Diagnostics diagnose(const Chess& pos, const SanPattern& pattern, const std::string& reading, Notation notation) {
  Diagnostics d;
  // The reading is already normalized, and expansions will normalize it again. That does no harm
  // as long as the mapped letters B, K, N, Q and R map to themselves in either notation.
  d.near_misses = near_miss_suggestions(pos, reading, notation);
  // Castling is settled before `pattern.to` is read. Its comment carries no suggestions, but
  // near_misses is still filled.
  if (pattern.kind == SanPattern::Kind::Castle) {
    d.comment = "castling is not legal here (castling rights lost, path blocked, or the king would pass through check)";
    return d;
  }
  const std::string to = pattern.to.name();
  if (pattern.role == Role::Pawn) {
    d.comment = with_suggestions(
        fmt::format("no legal pawn move to {} here (the square is blocked, or no pawn can reach it)", to),
        d.near_misses);
    return d;
  }
  const std::string_view name = piece_name(pattern.role);
  const rules::Board& board = pos.board();
  const rules::Color us = pos.turn();
  const Bitboard origins = board.pieces_of(us, pattern.role);
  // With no piece of the kind there is nothing to relate to the target, so `origins` stays empty
  // in the result.
  if (origins.empty()) {
    d.comment = with_suggestions(fmt::format("no {0}: you have no {0} on the board to play to {1}", name, to),
                                 d.near_misses);
    return d;
  }
  const Bitboard occupied = board.occupied();
  const auto target = board.piece_at(pattern.to);
  std::string notes;
  for (const Square from : origins) {
    const std::string from_name = from.name();
    // Uses the real occupancy, so `reaches` is false for a line piece with something in its way;
    // the last branch then looks for that blocker.
    const bool reaches = rules::attacks(from, us, pattern.role, occupied).contains(pattern.to);
    std::string note;
    if (reaches && !target) {
      note = fmt::format("a {} on {} reaches {}, but the move is illegal (it would leave your king in check)", name,
                         from_name, to);
    } else if (reaches && target->color == us) {
      note = fmt::format("a {} on {} reaches {}, but your own piece is on {}", name, from_name, to, to);
    } else if (reaches) {
      note = fmt::format("a {} on {} could capture on {}, but the move is illegal (it would leave your king in check)",
                         name, from_name, to);
    } else {
      // On an empty board the piece would get there along a line, with at
      // least one square between: the first occupied one blocks it.
      const Bitboard in_between = rules::between(from, pattern.to) & occupied;
      // Sharing a line is not enough: a rook on a1 and the square c3 share a diagonal. The attack
      // test on an empty board decides whether this kind of piece moves along the line.
      const bool on_line = rules::line(from, pattern.to).any();
      if (from != pattern.to && on_line && in_between.any() &&
          rules::attacks(from, us, pattern.role, Bitboard()).contains(pattern.to)) {
        const Square blocker = in_between.first();
        const std::string blocker_name(piece_name(board.piece_at(blocker)->role));
        note = fmt::format("a {} on {} could reach {} but is blocked by a {} on {}", name, from_name, to, blocker_name,
                           blocker.name());
        // Only the first blocked origin is kept here, while the comment text names the blocker of
        // each one.
        if (!d.blocked_by) d.blocked_by = fmt::format("{} on {}", blocker_name, blocker.name());
      } else {
        note = fmt::format("a {} on {} cannot reach {}", name, from_name, to);
      }
    }
    // The note is copied into the joined text first, because the push below moves it away.
    if (!notes.empty()) notes += "; ";
    notes += note;
    d.origins.push_back(OriginRelation{from_name, std::move(note), reaches});
  }
  const std::string_view verb = pattern.capture ? "capture on" : "move to";
  d.comment = with_suggestions(fmt::format("illegal {} {} {}: {}", name, verb, to, notes), d.near_misses);
  return d;
}

// The replay shared by both entry points; `first_text(i)` is the text of
// ply i's first candidate, or null when the ply has none.
template <class FirstText>
std::vector<ResolvedPly> validate(const Chess& start, std::size_t count, FirstText&& first_text, Notation notation) {
  std::vector<ResolvedPly> out;
  out.reserve(count);
  Chess pos = start;
  // Once set it is never cleared: without a known move, the position for the following plies is
  // unknown. `pos` then stays where it was and no later reading is tested against it.
  bool failed = false;
  MoveList fits;
  SanPattern pattern;
  for (std::size_t i = 0; i < count; ++i) {
    ResolvedPly ply;
    const std::string* text = first_text(i);
    // Tested before `failed`, so an empty ply after a failure is still reported as Blank and not
    // as Uncertain.
    if (text == nullptr) {
      ply.status = Blank{};
      failed = true;
      out.push_back(std::move(ply));
      continue;
    }
    std::string read = confusion::normalize(*text, notation);
    if (failed) {
      // The reading stands in for the SAN when no move was found. It is copied here before the
      // next statement moves it.
      ply.san = read;
      ply.read = std::move(read);
      ply.status = Uncertain{};
      out.push_back(std::move(ply));
      continue;
    }
    if (!SanPattern::parse_into(read, pattern)) {
      Diagnostics d;
      d.comment = "could not read \"" + read + "\" as a chess move";
      // `pos` is still the position before this ply, so the suggestions are moves that could be
      // played in its place.
      d.near_misses = near_miss_suggestions(pos, read, notation);
      ply.san = read;
      ply.read = std::move(read);
      ply.status = Illegal{std::move(d)};
      failed = true;
      out.push_back(std::move(ply));
      continue;
    }
    // Only the pattern's own candidates are generated; when several fit,
    // they are put back into generation order, which decides the one played.
    rules::matching_moves(pos, pattern, fits);
    if (fits.size() > 1) {
      std::vector<std::pair<std::size_t, rules::Move>> ordered;
      // Pairs each move with its index among the legal moves: with indices 17 and 9, the move at 9
      // comes first and is played. The sort compares the indices alone.
      for (const rules::Move& m : fits) ordered.emplace_back(rules::legal_move_index(pos, m), m);
      std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t k = 0; k < ordered.size(); ++k) fits[k] = ordered[k].second;
    }
    if (fits.empty()) {
      ply.status = Illegal{diagnose(pos, pattern, read, notation)};
      ply.san = read;
      ply.read = std::move(read);
      failed = true;
      out.push_back(std::move(ply));
      continue;
    }
    const rules::Move played = fits[0];
    ply.san = rules::move_to_san(pos, played);
    // An ambiguous ply does not stop the replay: its first move is played, and the following plies
    // are judged on that choice.
    if (fits.size() > 1) {
      Ambiguous a;
      a.alternatives.reserve(fits.size());
      // The played move leads the list, so alternatives[0] equals the ply's own SAN.
      a.alternatives.push_back(*ply.san);
      for (std::size_t k = 1; k < fits.size(); ++k) a.alternatives.push_back(rules::move_to_san(pos, fits[k]));
      ply.status = std::move(a);
    } else {
      ply.status = Legal{};
    }
    ply.read = std::move(read);
    ply.mv = played;
    // Makes no legality test of its own, so `played` must come from matching_moves on this same
    // `pos`. It has to follow every move_to_san call above, as those need the position before the
    // move.
    pos.play_unchecked(played);
    out.push_back(std::move(ply));
  }
  return out;
}

}  // namespace

// The lambda returns pointers into `plies`, which must stay unchanged during the call. Only the
// front candidate counts; the others are never tried, even when the first is illegal.
std::vector<ResolvedPly> validate_from(const Chess& start, std::span<const std::vector<Candidate>> plies,
                                       Notation notation) {
  return validate(
      start, plies.size(),
      [&](std::size_t i) { return plies[i].empty() ? nullptr : &plies[i].front().san; }, notation);
}

std::vector<ResolvedPly> validate_cells(const Chess& start, std::span<const CellReading> cells, Notation notation) {
  return validate(
      start, cells.size(),
      [&](std::size_t i) { return cells[i].candidates.empty() ? nullptr : &cells[i].candidates.front().san; },
      notation);
}

// Suggestions come in the order of the variants, and within one variant in the order of the legal
// moves. A variant may match several moves, and two variants the same move, hence the check for a
// known SAN. The list is empty when nothing fits.
std::vector<std::string> near_miss_suggestions(const Chess& pos, std::string_view reading, Notation notation) {
  std::vector<std::string> out;
  const MoveList legal = pos.legal_moves();
  const std::vector<confusion::Variant> variants = confusion::expansions(reading, notation);
  SanPattern pattern;
  for (const confusion::Variant& v : variants) {
    // The variant with no edits is the reading itself, for which the caller wants alternatives, so
    // it is passed over.
    if (v.edits == 0 || !SanPattern::parse_into(v.text, pattern)) continue;
    for (const rules::Move& m : legal) {
      if (!pattern.matches(m, pos)) continue;
      std::string san = rules::move_to_san(pos, m);
      bool known = false;
      for (const std::string& s : out) known |= s == san;
      if (!known) out.push_back(std::move(san));
    }
  }
  return out;
}

// With "Nf3" and "Rf3" the message ends in "did you mean Nf3 or Rf3?"; without texts it is
// returned unchanged.
std::string with_suggestions(std::string_view message, std::span<const std::string> texts) {
  std::string out(message);
  if (texts.empty()) return out;
  out += " \u2014 did you mean ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += " or ";
    out += texts[i];
  }
  out += '?';
  return out;
}

// Keeps the order of legal_moves. In checkmate or stalemate the list is empty.
std::vector<std::string> legal_sans(const Chess& pos) {
  std::vector<std::string> out;
  const MoveList legal = pos.legal_moves();
  out.reserve(legal.size());
  for (const rules::Move& m : legal) out.push_back(rules::move_to_san(pos, m));
  return out;
}

}  // namespace recognize::core
