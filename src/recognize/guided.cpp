// The guided mode's replay, choice of ply and merge of fresh readings.
#include "recognize/guided.h"

#include <cmath>
#include <utility>
#include <variant>

#include "rules/fen.h"

namespace recognize::guided {

base::Result<rules::Chess, std::string> parse(std::string_view fen) {
  auto pos = rules::parse_fen(fen);
  if (!pos) {
    const rules::FenError& e = pos.error();
    // For the Invalid kind only the error's message follows the prefix; the other kinds are worded
    // by text().
    return base::fail("invalid FEN: " + (e.kind == rules::FenError::Kind::Invalid ? e.message : e.text()));
  }
  return *std::move(pos);
}

base::Result<std::vector<std::string>, std::string> legal_sans(std::string_view fen) {
  const rules::Chess pos = TRY(parse(fen));
  return core::legal_sans(pos);
}

std::vector<Candidate> merge_candidates(std::vector<Candidate> fresh, const std::vector<Candidate>& first) {
  for (const Candidate& c : first) {
    bool seen = false;
    for (const Candidate& have : fresh) {
      // `fresh` grows during the outer loop, so repeats within `first` collapse too: fresh Nf3
      // with first Nf3, Nc3, Nc3 gives Nf3, Nc3.
      if (have.san == c.san) {
        seen = true;
        break;
      }
    }
    if (!seen) fresh.push_back(c);
  }
  return fresh;
}

LatticePlan analyze(const std::vector<CellReading>& cells, Notation notation) {
  LatticePlan plan;
  const rules::Chess start = rules::Chess::default_position();
  plan.plies = core::validate_cells(start, cells, notation);
  // Pushed before any ply, so that reach(), which is the size less one, cannot wrap below zero.
  plan.fens.push_back(rules::write_fen(start));
  rules::Chess pos = start;
  for (const core::ResolvedPly& ply : plan.plies) {
    // With two legal plies and an illegal third, the loop ends here with three FENs and reach() is
    // 2, the index of the illegal ply.
    if (!ply.mv) break;
    auto next = pos.play(*ply.mv);
    if (!next) break;
    pos = *std::move(next);
    plan.fens.push_back(rules::write_fen(pos));
  }
  return plan;
}

namespace {

bool doubtful(const CellReading& cell, const core::ResolvedPly& ply, float threshold) {
  // Must come first, since the tests below index candidates[0].
  if (cell.needs_reread || cell.candidates.empty()) return true;
  // A confidence that is no number is never below anything.
  if (cell.candidates[0].confidence < threshold) return true;
  if (!std::holds_alternative<core::Legal>(ply.status)) return true;
  // The absolute difference makes the order of the two irrelevant: 0.75 and 0.85 are close either
  // way round, 0.95 and 0.75 are not.
  return cell.candidates.size() >= 2 &&
         std::fabs(cell.candidates[0].confidence - cell.candidates[1].confidence) < kCloseness;
}

}  // namespace

std::optional<std::size_t> next_refinement(const LatticePlan& plan, const std::vector<CellReading>& cells,
                                           bool refine_all, const std::set<std::size_t>& reread, float threshold) {
  // The ply at reach() is included because the position before it is known, even though it has no
  // successor. When every ply replays, reach() equals the ply count and the first test ends the
  // loop.
  for (std::size_t i = 0; i < plan.plies.size() && i <= plan.reach(); ++i) {
    // Stands before the refine-all test; otherwise that mode would return the same ply on every
    // call.
    if (reread.contains(i)) continue;
    if (refine_all) return i;
    // A ply without a matching cell is judged by its status alone.
    const bool chosen = i < cells.size() ? doubtful(cells[i], plan.plies[i], threshold)
                                         : !std::holds_alternative<core::Legal>(plan.plies[i].status);
    if (chosen) return i;
  }
  return std::nullopt;
}

}  // namespace recognize::guided
