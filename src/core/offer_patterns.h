// Material bookkeeping for the sacrifice finder, on FEN text and on a stored
// game's move-index bytes: piece values, the material balance and piece list
// of a FEN, the piece a player offered with one move and where it was taken,
// the pieces each side captured within a window of plies, and trade patterns
// ("T x L|P": a rook given for a bishop or a knight) with their matching and
// the loss floor they imply. Pure functions; bad input gives an absent or
// empty result, never a failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/position.h"

namespace core {

// Value in centipawns of a piece letter, upper-cased first when it is a–z:
// P 100, N 320, B 330, R 500, Q 900; the king and every other character 0.
int32_t piece_value(char32_t letter);

// White's material minus Black's over the board field of a FEN (the text up
// to the first blank): upper-case letters add their value, lower-case ones
// subtract it, everything else counts nothing.
int32_t material_balance_cp(std::string_view fen);

// The same balance read from a position's piece sets; equal to
// material_balance_cp of the position's FEN, without writing the FEN.
int32_t material_balance_cp(const rules::Chess& pos);

// Counts per upper-case piece letter; letters with count 0 are never stored,
// so two multisets are equal exactly when they hold the same pieces.
using PieceMultiset = std::map<char, uint32_t>;

// What a player gave and received over a window of plies.
struct WindowCaptures {
  PieceMultiset given;
  PieceMultiset received;
  bool operator==(const WindowCaptures&) const = default;
};

// (square, piece character) for every piece of the FEN's board field, in FEN
// order: rank 8 first, files a to h within a rank.
std::vector<std::pair<std::string, char>> fen_pieces(std::string_view fen);

// A colour's pieces by upper-cased letter: White's are the upper-case
// letters; for Black every other piece character counts.
PieceMultiset piece_counts(std::string_view fen, bool white);

// The letter of the piece type of colour `white` whose count dropped from
// `fen_before` to `fen_after` (one ply takes at most one piece), or none.
std::optional<char> captured_opponent_piece(std::string_view fen_before, std::string_view fen_after, bool white);

// The piece a move offered and the square it was taken on.
struct OfferedPiece {
  std::optional<char> piece;
  std::optional<std::string> square;
  bool operator==(const OfferedPiece&) const = default;
};

// Plays the candidate ply's move (byte ply−1) and the reply (byte ply) from
// `fen_before` and names the most valuable piece type of the mover that the
// reply took, with the square where it stood: the square the reply captured
// on, else (en passant) the square the taken piece left empty. Nothing when
// the ply or its reply is missing, a move does not play, or the reply took
// nothing of the mover.
OfferedPiece offer_piece_square(std::string_view fen_before, std::span<const uint8_t> moves, uint16_t ply,
                                bool mover_white);

// The pieces the mover gave and received over plies first..last (both
// included, clipped to 1..plies.size()), from a replayed game as game_line
// gives it: (SAN, FEN after) per ply. `mover_parity` is 1 when the mover is
// White (its plies are odd), 0 when Black. A ply whose FEN before or after is
// missing or empty is passed over.
WindowCaptures window_captures_line(std::span<const std::pair<std::string, std::string>> plies, uint16_t first,
                                    uint16_t last, uint8_t mover_parity);
// The same from the position after each ply (`positions[0]` is the start
// position), as the FENs of game_line describe them.
WindowCaptures window_captures_positions(std::span<const rules::Chess> positions, uint16_t first, uint16_t last,
                                         uint8_t mover_parity);
// The same over stored move-index bytes, replayed up to `last`.
WindowCaptures window_captures(std::span<const uint8_t> moves, uint16_t first, uint16_t last, uint8_t mover_parity);

// A trade pattern: the alternatives for what the mover gave and for what it
// received. Neither list is ever empty when parsed from text.
struct TradePattern {
  std::vector<PieceMultiset> given;
  std::vector<PieceMultiset> received;
  bool operator==(const TradePattern&) const = default;
};

// Splits at the first "×", "X" or "x" into the given and received sides and
// each side at "|" into alternatives; none without a separator.
std::optional<TradePattern> parse_trade(std::string_view text);

// One alternative: Dutch and English piece letters in any case (B/L bishop,
// D/Q queen, K king, N/P knight, O pawn, R/T rook); other characters are
// ignored, so "T+L" is a rook and a bishop.
PieceMultiset parse_ms_alt(std::string_view text);

// Some given alternative equals `given` and some received one `received`.
bool trade_matches(const TradePattern& pattern, const PieceMultiset& given, const PieceMultiset& received);

// The loss floor a pattern implies: the smallest value given minus value
// received over all pairs of alternatives, less 40, and at least 40.
int32_t trade_auto_onset_floor(const TradePattern& pattern);

}  // namespace core
