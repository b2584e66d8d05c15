// Fitting a sheet's readings to legal moves. The plies are replayed from a
// start position: each reading is normalized, read as a SAN pattern and
// compared with the legal moves in their generation order. One fit is
// played; several are played with the first fit and flagged ambiguous; none
// stops the replay with an English explanation and the legal moves that one
// handwriting confusion away would have fitted. After a blank or illegal ply
// the position is unknown, so later plies are only recorded. Nothing here
// reports an error: every problem with a reading is a status of its ply.
// Pure functions on values; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recognize/records.h"
#include "rules/moves.h"
#include "rules/position.h"

namespace recognize::core {

// One piece of the kind an illegal reading names, and why it could not play.
struct OriginRelation {
  std::string from;  // its square, "g1"
  std::string note;  // one sentence on that piece
  bool reaches = false;  // it attacks the target square as the pieces stand
  friend bool operator==(const OriginRelation&, const OriginRelation&) = default;
};

// Why a reading fits no legal move.
struct Diagnostics {
  std::string comment;                     // the English explanation
  std::vector<OriginRelation> origins;     // empty unless a piece of the mover was named
  std::vector<std::string> near_misses;    // SAN of legal moves one confusion away
  std::optional<std::string> blocked_by;   // "pawn on e2": the first blocked origin's blocker
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// Statuses of a ply, in this order.
struct Legal {  // exactly one legal move fits
  friend bool operator==(const Legal&, const Legal&) = default;
};
struct Ambiguous {  // several fit; their SAN in generation order, the played one included
  std::vector<std::string> alternatives;
  friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};
struct Illegal {  // none fits, or the reading is no move at all
  Diagnostics diagnostics;
  friend bool operator==(const Illegal&, const Illegal&) = default;
};
struct Uncertain {  // read, but an earlier ply was illegal or blank
  friend bool operator==(const Uncertain&, const Uncertain&) = default;
};
struct Blank {  // nothing was read
  friend bool operator==(const Blank&, const Blank&) = default;
};
using PlyStatus = std::variant<Legal, Ambiguous, Illegal, Uncertain, Blank>;

// The outcome for one ply.
struct ResolvedPly {
  std::optional<std::string> read;  // the normalized first reading; none for a blank cell
  // The SAN of the move played (legal, ambiguous), else the normalized
  // reading (illegal, uncertain); none for a blank cell.
  std::optional<std::string> san;
  PlyStatus status;
  std::optional<rules::Move> mv;  // present exactly for legal and ambiguous plies
};

// Fits the plies (one candidate list each, in sheet order; only the first
// candidate's text is read) from `start`, which is copied. One result per
// ply, in order.
std::vector<ResolvedPly> validate_from(const rules::Chess& start, std::span<const std::vector<Candidate>> plies,
                                       Notation notation);
// The same fitting over the cells' candidate lists, without copying them.
std::vector<ResolvedPly> validate_cells(const rules::Chess& start, std::span<const CellReading> cells,
                                        Notation notation);

// The distinct SAN texts, in the order first found, of the legal moves of
// `pos` that some one-confusion variant of the reading fits.
std::vector<std::string> near_miss_suggestions(const rules::Chess& pos, std::string_view reading, Notation notation);

// The message, followed when there are texts by " — did you mean ", the
// texts joined by " or ", and "?".
std::string with_suggestions(std::string_view message, std::span<const std::string> texts);

// The SAN of every legal move of `pos`, in generation order.
std::vector<std::string> legal_sans(const rules::Chess& pos);

}  // namespace recognize::core
