// The choices of the guided mode: which ply of a sheet to ask the
// recognition server about again, with the position before it and its legal
// moves, and how the fresh readings of a ply merge with its first ones. The
// current readings are replayed into the positions they reach (a plan); the
// first ply that is doubtful and has a known position is the next to read
// again. The requests themselves are the command layer's business: nothing
// here does I/O. Pure functions on values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "recognize/fitting.h"
#include "recognize/records.h"
#include "rules/position.h"

namespace recognize::guided {

// The replay of one list of cell readings.
struct LatticePlan {
  std::vector<core::ResolvedPly> plies;  // one per cell, in cell order
  // The start position's FEN, then the FEN after each ply for as long as
  // the plies replay; never empty.
  std::vector<std::string> fens;

  // The number of plies that replay from the start: ply `reach()` is the
  // first that does not (when there are that many).
  std::size_t reach() const { return fens.size() - 1; }
};

// Confidence below which a first candidate is doubtful, and the closeness of
// the top two candidates below which the cell is doubtful: 32-bit floats,
// compared strictly.
inline constexpr float kThreshold = 0.7f;
inline constexpr float kCloseness = 0.15f;

// The position of a FEN; the failure is "invalid FEN: " and the reader's text.
base::Result<rules::Chess, std::string> parse(std::string_view fen);

// The SAN of every legal move of the FEN's position, in generation order.
base::Result<std::vector<std::string>, std::string> legal_sans(std::string_view fen);

// The fresh candidates in the server's order (repeats kept), then each first
// candidate whose text is not yet in the list, in order, with its own
// confidence.
std::vector<Candidate> merge_candidates(std::vector<Candidate> fresh, const std::vector<Candidate>& first);

// Fits the cells from the standard start position and replays them up to
// the first ply without a move.
LatticePlan analyze(const std::vector<CellReading>& cells, Notation notation);

// The first ply, in order and not beyond the plan's reach, that is not in
// `reread` and is chosen: every one in refine-all mode; otherwise one whose
// cell asks for a re-read, is blank, has a first confidence below
// `threshold`, two top candidates closer than kCloseness, or a status other
// than legal. None when nothing is left.
std::optional<std::size_t> next_refinement(const LatticePlan& plan, const std::vector<CellReading>& cells,
                                           bool refine_all, const std::set<std::size_t>& reread, float threshold);

}  // namespace recognize::guided
